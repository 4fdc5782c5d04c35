// The sha256 digest of a manifest's exact bytes, for registries that leave
// out Docker-Content-Digest: the content address is what the registry itself
// would have sent.
#pragma once

#include <string>
#include <string_view>

namespace regops {

// "sha256:" and 64 lower-case hex digits.
std::string sha256_digest(std::string_view bytes);

}  // namespace regops
