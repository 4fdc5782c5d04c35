// The process-wide settings: where the private registry, the second push
// target and Vault are, who we log in as, and which CA bundles we trust.
// They are set once at start-up from the built-in values and the environment,
// and only read afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace regops {

// The registry user name; the password comes from Vault.
inline constexpr const char* USERNAME = "corvane";

struct Settings {
  std::string registry_url;     // https://host[:port] (http only to this machine), no path
  std::string registry_host;    // the authority of registry_url: host[:port]
  std::string second_registry;  // the second push target, a bare host[:port]
  std::string vault_addr;
  std::string ca_file;          // SSL_CERT_FILE: replaces the system CA bundle
  std::string vault_ca_file;    // VAULT_CACERT: trusted for Vault requests
  std::string vault_ca_path;    // VAULT_CAPATH: a directory of CA certificates
  std::string vault_client_cert;  // VAULT_CLIENT_CERT and VAULT_CLIENT_KEY: for
  std::string vault_client_key;   // listeners that require a client certificate
  std::string vault_namespace;  // VAULT_NAMESPACE: Enterprise and HCP namespaces
  // REGOPS_TOKEN_HOSTS: token services trusted with the registry credentials
  // besides the registry's own host, as host or host:port.
  std::vector<std::string> token_hosts;
};

// Reads a variable of the environment; nullopt when unset (an empty value
// counts as set). Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// Builds the settings from the built-in values and the environment. Throws
// when REGOPS_REGISTRY_URL is not a base address, or when it or VAULT_ADDR
// would send credentials in clear text (http to another machine), before any
// request is made. Either without a scheme means https. A Vault file
// variable naming a file that cannot be read throws, naming both.
Settings load_settings(const EnvLookup& env = process_env);

// Returns the authority (host[:port]) of the registry's base address, or throws.
std::string registry_authority(const std::string& url);

// The process-wide settings: init_settings() once in start-up, then settings().
void init_settings(Settings s);
const Settings& settings();

}  // namespace regops
