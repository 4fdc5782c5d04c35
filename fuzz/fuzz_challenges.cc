// WWW-Authenticate headers and token service replies, as a hostile registry
// or token service may send them: read without a crash, schemes and
// parameter names always in lower case, and a token only when it can travel
// in a header.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/logging.h"
#include "registry/token_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    regops::logger().set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  std::string input(reinterpret_cast<const char*>(data), size);
  regops::HttpResponse reply;
  reply.status = 401;
  for (size_t start = 0; start <= input.size();) {
    size_t end = std::min(input.find('\n', start), input.size());
    reply.headers.emplace_back("www-authenticate", input.substr(start, end - start));
    start = end + 1;
  }
  for (const regops::Challenge& c : regops::parse_challenges({input})) {
    for (char ch : c.scheme) {
      if (ch >= 'A' && ch <= 'Z') std::abort();
    }
    for (const auto& [name, value] : c.params) {
      for (char ch : name) {
        if (ch >= 'A' && ch <= 'Z') std::abort();
      }
    }
  }
  if (auto challenge = regops::bearer_challenge(reply)) {
    regops::token_url(*challenge, {challenge->scopes.begin(), challenge->scopes.end()});
  }
  regops::HttpResponse token_reply;
  token_reply.status = 200;
  token_reply.body = input;
  try {
    regops::Token t = regops::token_from_reply(token_reply, "https://r/t", {},
                                               std::chrono::system_clock::now());
    for (unsigned char ch : t.value) {
      if (ch <= 0x20 || ch >= 0x7F) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
