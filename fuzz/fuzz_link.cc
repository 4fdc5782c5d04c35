// Link header parsing and next-page resolution: never crash, and whatever is
// accepted stays on the registry, inside its API, as a plain URL.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "registry/pagination.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string base = "https://registry.example:5000";
  std::string header(reinterpret_cast<const char*>(data), size);
  try {
    std::optional<std::string> next = regops::next_link(header);
    if (!next) return 0;
    std::string url = regops::resolve_next(base, *next);
    if (url.rfind(base + "/v2/", 0) != 0) std::abort();
    for (unsigned char c : url) {
      if (c <= 0x20 || c == 0x7F || c == '#') std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
