// Catalog, tags and Vault replies: malformed ones are refused with an error,
// never a crash, and only valid names come out of a listing.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cleanup/clear_images.h"
#include "registry/names.h"
#include "common/logging.h"
#include "startup/vault.h"

// The first byte picks the parser, the second an HTTP status that only the Vault case uses, and
// the rest is the reply body. Leading bytes 5 and 10 give 5 % 3 = 2, the Vault case, and 10 % 8 =
// 2, status 403.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    regops::logger().set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  // Only std::runtime_error counts as a refusal; another exception, such as one of
  // nlohmann::json's own, escapes and the fuzzer reports it as a crash.
  try {
    switch (data[0] % 3) {
      case 0: {
        auto page = regops::parse_listing_page(body, "repositories", "catalog request");
        for (const std::string& n : regops::valid_names(
                 page.value("repositories", nlohmann::json::array()),
                 regops::is_valid_repository, "repository")) {
          if (!regops::is_valid_repository(n)) std::abort();
        }
        break;
      }
      case 1: {
        auto page = regops::parse_listing_page(body, "tags", "tags request");
        // Asked first because indexing a mutable json object by a missing key would insert a null
        // there.
        if (page.contains("tags")) {
          for (const std::string& n :
               regops::valid_names(page["tags"], regops::is_valid_tag, "tag")) {
            if (!regops::is_valid_tag(n)) std::abort();
          }
        }
        break;
      }
      default: {
        regops::HttpResponse reply;
        const long statuses[] = {200, 200, 403, 404, 307, 500, 503, 400};
        reply.status = statuses[data[1] % 8];
        reply.body = body;
        regops::secret_from_reply(reply, "secret/docker/registry", "https://vault:8200");
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
