// The Vault step of start-up: take the token, check it with the Vault server,
// and read the registry password from the key-value (version 2) engine. The
// token travels only in the X-Vault-Token header; neither it nor the password
// is ever put in a message, a log line or a URL.
#pragma once

#include <optional>
#include <string>

#include "net/http.h"

namespace regops {

inline constexpr const char* TOKEN_PATH = "docker/registry";
inline constexpr const char* kVaultMount = "secret";
inline constexpr const char* kSecretField = "value";
inline constexpr const char* kTokenPrompt = "Valult root token : ";

struct VaultClient {
  std::string addr;     // no trailing slash
  std::string token;
  std::string ca_file;  // PEM bundle to trust, or empty for the system one
  HttpClient* http;
  std::string ca_path = "";      // VAULT_CAPATH
  std::string client_cert = "";  // VAULT_CLIENT_CERT
  std::string client_key = "";   // VAULT_CLIENT_KEY
  std::string name_space = "";   // VAULT_NAMESPACE, sent as X-Vault-Namespace
};

// Why the token is not accepted: "no token given", Vault's status and
// errors on one line for any 4xx, or the transport error; nullopt when
// Vault accepts it. Throws for anything else, such as a sealed server.
std::optional<std::string> token_refusal(const VaultClient& vault);

// Returns the text under "value" in the latest version of the secret at
// `path`. A deleted or destroyed latest version is a failure: older versions
// are never read instead.
std::string get_secret(const VaultClient& vault, const std::string& path);

// The password in Vault's reply to the read of the secret `where` (such as
// "secret/docker/registry") on the server at `addr`, or a clear error.
std::string secret_from_reply(const HttpResponse& reply, const std::string& where,
                              const std::string& addr);

// Steps 1 to 6 of start-up: token from VAULT_TOKEN or the prompt, exported to
// the environment for child processes, checked, then the password read.
// Prints "Connected to Vault". Throws "Failed to authenticate with Vault".
std::string obtain_registry_password(HttpClient& http);

}  // namespace regops
