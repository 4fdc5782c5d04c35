#include "common/json_reply.h"

#include <fmt/core.h>

#include <stdexcept>

#include "term/output.h"

namespace regops {
namespace {

// Whether `body` nests arrays and objects no deeper than `max_depth`, read
// without decoding it.
bool nesting_within(std::string_view body, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      // Skips the escaped character, so in "a\"[" the inner quote does not end the string and the
      // bracket is not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 64, the 64th open level passes and the 65th fails.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

nlohmann::json parse_reply(std::string_view body, const std::string& what) {
  if (!nesting_within(body, kMaxJsonDepth)) {
    throw std::runtime_error(fmt::format("{} nests deeper than {} levels; it is refused",
                                         what, kMaxJsonDepth));
  }
  // The false turns parse exceptions off, so callers must check for a discarded value.
  return nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json parse_if_shallow(std::string_view body) {
  if (!nesting_within(body, kMaxJsonDepth)) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(body, nullptr, false);
}

std::string field_text(const nlohmann::json& value) {
  if (value.is_string()) return escape_control(value.get_ref<const std::string&>());
  // Invalid UTF-8 is replaced, since the default handler would make dump throw.
  return escape_control(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace regops
