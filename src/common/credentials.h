// The registry credentials: the built-in user name and the password read from
// Vault at start-up. Set once, then only read. They are handed to libcurl and
// to `docker login` on stdin; they are never formatted into messages or logs.
#pragma once

#include <string>

namespace regops {

struct Credentials {
  std::string user;
  std::string password;
  // Where the password came from, for a refusal's message: "the secret
  // secret/docker/registry, field value". Never the password itself.
  std::string source = "";
};

void init_credentials(Credentials c);
const Credentials& credentials();

}  // namespace regops
