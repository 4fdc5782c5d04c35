#include "common/settings.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "build_config.h"
#include "common/credentials.h"

namespace regops {
namespace {

Settings g_settings;
Credentials g_credentials;

std::string env_or(const EnvLookup& env, const char* name, const char* fallback) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string(fallback);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string registry_authority(const std::string& url) {
  // A DNS name or IPv4 address, or a bracketed IPv6 address, and a port.
  static const std::regex kBase(
      R"(https://((?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?)");
  std::smatch m;
  if (!std::regex_match(url, m, kBase) ||
      (m[2].matched && (std::stoi(m[2].str()) < 1 || std::stoi(m[2].str()) > 65535))) {
    throw std::runtime_error("REGOPS_REGISTRY_URL must be an https base address such as "
                             "https://registry.example.com or https://host:5000, with no "
                             "path or trailing slash; got \"" + url + "\"");
  }
  return url.substr(8);
}

Settings load_settings(const EnvLookup& env) {
  Settings s;
  s.registry_url = env_or(env, "REGOPS_REGISTRY_URL", REGOPS_DEFAULT_REGISTRY_URL);
  s.registry_host = registry_authority(s.registry_url);
  s.second_registry =
      env_or(env, "REGOPS_SECOND_REGISTRY", REGOPS_DEFAULT_SECOND_REGISTRY);
  s.vault_addr = env_or(env, "VAULT_ADDR", REGOPS_DEFAULT_VAULT_ADDR);
  while (!s.vault_addr.empty() && s.vault_addr.back() == '/') s.vault_addr.pop_back();
  s.ca_file = env_or(env, "SSL_CERT_FILE", "");
  s.vault_ca_file = env_or(env, "VAULT_CACERT", "");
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
