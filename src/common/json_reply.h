// Decodes the JSON replies of peers (the registry, Vault, token services)
// with a bound on nesting, so that a hostile reply can neither exhaust the
// stack while a value is copied or freed nor surface a JSON library's words
// in an operator's error message. Judging what a reply means is the caller's.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace regops {

// No reply regops reads nests deeper than a few levels.
inline constexpr int kMaxJsonDepth = 64;

// Whether `body` nests arrays and objects no deeper than `max_depth`.
bool nesting_within(std::string_view body, int max_depth = kMaxJsonDepth);

// The decoded body, or a discarded value when it is not JSON. Throws when it
// nests deeper than kMaxJsonDepth; `what` names the reply in the message.
nlohmann::json parse_reply(std::string_view body, const std::string& what);

// A field shown as it came: a text as itself, anything else as JSON, made
// safe for the terminal.
std::string field_text(const nlohmann::json& value);

}  // namespace regops
