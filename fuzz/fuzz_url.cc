// The URL reading behind the security checks: never crash, and what it
// accepts is one plain http(s) address whose host cannot hide another. A
// realm it lets through is on the registry's host or a listed one.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/url.h"
#include "registry/token_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (std::optional<regops::Url> url = regops::parse_url(text, "https")) {
    if (url->scheme != "https" && url->scheme != "http") std::abort();
    if (url->host.empty() || url->host.back() == '.') std::abort();
    std::string authority = regops::authority(*url);
    if (authority.find_first_of("@/?#") != std::string::npos) std::abort();
    for (char c : url->host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!regops::same_origin(*url, *url)) std::abort();
  }
  regops::TokenPeer peer{"https://registry.example:5000", nullptr, "", nullptr,
                         {"auth.example:8443"}};
  try {
    regops::check_realm(text, peer);
    std::optional<regops::Url> realm = regops::parse_url(text);
    if (!realm || realm->scheme != "https") std::abort();
    bool listed = realm->host == "auth.example" && realm->port == 8443;
    if (realm->host != "registry.example" && !listed) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
