// Decodes the JSON replies of peers (the registry, Vault, token services)
// with a bound on nesting, so that a hostile reply can neither exhaust the
// stack while a value is copied or freed nor surface a JSON library's words
// in an operator's error message. Judging what a reply means is the caller's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace regops {

// No reply regops reads nests deeper than a few levels.
inline constexpr int kMaxJsonDepth = 64;

// The decoded body, or a discarded value when it is not JSON. Throws when it
// nests deeper than kMaxJsonDepth; `what` names the reply in the message.
nlohmann::json parse_reply(std::string_view body, const std::string& what);

// The decoded body, or a discarded value when it is not JSON or nests too
// deep: for error replies, which are shown as text when they cannot be read.
nlohmann::json parse_if_shallow(std::string_view body);

// A field shown as it came: a text as itself, anything else as JSON, made
// safe for the terminal.
std::string field_text(const nlohmann::json& value);

}  // namespace regops
