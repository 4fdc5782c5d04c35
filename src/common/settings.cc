#include "common/settings.h"

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

#include "build_config.h"
#include "common/credentials.h"
#include "term/output.h"
#include "common/url.h"

namespace regops {
namespace {

// Neither global has a lock, and the accessors return references to them, so a later init call
// changes the object under whoever still holds one.
Settings g_settings;
Credentials g_credentials;

// A variable set to an empty value beats the fallback: an empty REGOPS_REGISTRY_URL gives "",
// which parse_url() then refuses, and not the built-in address.
std::string env_or(const EnvLookup& env, const char* name, const char* fallback) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string(fallback);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  // Copied into a string below, because the pointer belongs to the environment and a later change
  // there may invalidate it.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

// Throws unless `text` is an http(s) address whose credentials stay private.
Url private_address(const char* variable, const std::string& text) {
  std::optional<Url> url = parse_url(text, "https");
  if (!url) {
    throw std::runtime_error(fmt::format("{} is not an http or https address: \"{}\"", variable,
                                         escape_control(text)));
  }
  // What docker allows without configuration: http to this machine only.
  if (url->scheme == "http" && !is_loopback(*url)) {
    throw std::runtime_error(
        fmt::format("{} uses http to {}: the credentials would cross the network in clear "
                    "text; use https",
                    variable, url->host));
  }
  return *url;
}

// An address without a scheme means https, for us as for docker.
void https_by_default(std::string& address) {
  if (address.find("://") == std::string::npos) address.insert(0, "https://");
}

// The Vault files are read as the vault CLI reads them; one that cannot be
// read stops the run here, named, rather than as a TLS failure later.
void check_vault_files(const Settings& s) {
  const std::pair<const char*, const std::string*> files[] = {
      {"VAULT_CACERT", &s.vault_ca_file},
      {"VAULT_CAPATH", &s.vault_ca_path},
      {"VAULT_CLIENT_CERT", &s.vault_client_cert},
      {"VAULT_CLIENT_KEY", &s.vault_client_key}};
  for (const auto& [variable, path] : files) {
    // An empty path means the variable is unset or blank, which is allowed.
    if (!path->empty() && access(path->c_str(), R_OK) != 0) {
      throw std::runtime_error(fmt::format("{} names {}, which cannot be read: {}", variable,
                                           escape_control(*path), std::strerror(errno)));
    }
  }
  if (!is_plain_url_text(s.vault_namespace)) {
    throw std::runtime_error("VAULT_NAMESPACE holds a blank or a character that cannot be sent "
                             "in a header");
  }
  // True when exactly one of the two is empty; with both empty no client certificate is
  // configured.
  if (s.vault_client_cert.empty() != s.vault_client_key.empty()) {
    throw std::runtime_error("VAULT_CLIENT_CERT and VAULT_CLIENT_KEY go together: set both");
  }
}

}  // namespace

std::string registry_authority(const std::string& url) {
  Url parsed = private_address("REGOPS_REGISTRY_URL", url);
  if (!parsed.path.empty() || parsed.port < 1 || parsed.port > 65535) {
    throw std::runtime_error("REGOPS_REGISTRY_URL must be a base address such as "
                             "https://registry.example.com or https://host:5000, with no "
                             "path; got \"" + escape_control(url) + "\"");
  }
  return authority(parsed);
}

Settings load_settings(const EnvLookup& env) {
  Settings s;
  s.registry_url = env_or(env, "REGOPS_REGISTRY_URL", REGOPS_DEFAULT_REGISTRY_URL);
  // "https://reg.example/" names the same registry: the slash is dropped, a
  // path is still refused.
  while (s.registry_url.size() > 1 && s.registry_url.back() == '/' &&
         s.registry_url.find("://") + 3 < s.registry_url.size() - 1) {
    s.registry_url.pop_back();
  }
  s.registry_host = registry_authority(s.registry_url);
  https_by_default(s.registry_url);
  s.second_registry =
      env_or(env, "REGOPS_SECOND_REGISTRY", REGOPS_DEFAULT_SECOND_REGISTRY);
  s.vault_addr = env_or(env, "VAULT_ADDR", REGOPS_DEFAULT_VAULT_ADDR);
  while (!s.vault_addr.empty() && s.vault_addr.back() == '/') s.vault_addr.pop_back();
  private_address("VAULT_ADDR", s.vault_addr);
  https_by_default(s.vault_addr);
  s.ca_file = env_or(env, "SSL_CERT_FILE", "");
  s.vault_ca_file = env_or(env, "VAULT_CACERT", "");
  s.vault_ca_path = env_or(env, "VAULT_CAPATH", "");
  s.vault_client_cert = env_or(env, "VAULT_CLIENT_CERT", "");
  s.vault_client_key = env_or(env, "VAULT_CLIENT_KEY", "");
  s.vault_namespace = env_or(env, "VAULT_NAMESPACE", "");
  check_vault_files(s);
  std::string hosts = env_or(env, "REGOPS_TOKEN_HOSTS", "");
  for (size_t start = 0; start < hosts.size();) {
    size_t end = std::min(hosts.find(',', start), hosts.size());
    std::string host = hosts.substr(start, end - start);
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (!host.empty()) s.token_hosts.push_back(host);
    start = end + 1;
  }
  return s;
}

void init_settings(Settings s) { g_settings = std::move(s); }

const Settings& settings() { return g_settings; }

void init_credentials(Credentials c) { g_credentials = std::move(c); }

const Credentials& credentials() { return g_credentials; }

}  // namespace regops
