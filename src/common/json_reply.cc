#include "common/json_reply.h"

#include <stdexcept>

#include <fmt/core.h>

#include "common/output.h"

namespace regops {

bool nesting_within(std::string_view body, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_reply(std::string_view body, const std::string& what) {
  if (!nesting_within(body)) {
    throw std::runtime_error(
        fmt::format("{} nests deeper than {} levels; it is refused", what, kMaxJsonDepth));
  }
  return nlohmann::json::parse(body, nullptr, false);
}

std::string field_text(const nlohmann::json& value) {
  if (value.is_string()) return escape_control(value.get_ref<const std::string&>());
  return escape_control(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace regops
