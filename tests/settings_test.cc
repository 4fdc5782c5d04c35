/*
 * Checks how settings are built from environment variables and which addresses are refused. Tests
 * of load_settings hand it a lookup made by fake_env, so they leave the process environment
 * unchanged and cannot affect one another. RegistryUrl calls registry_authority directly on
 * unprepared addresses; the last test sends similar ones through load_settings, which tidies them
 * first and names the variable when it refuses.
 */
#include "common/settings.h"

#include <map>

#include <gtest/gtest.h>

namespace regops {
namespace {

// The lambda holds its own copy of the map, so the lookup outlives the argument. An absent name
// gives nullopt but one set to "" gives an empty string, a difference the override test relies on.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, BuiltInValuesWhenTheEnvironmentIsSilent) {
  Settings s = load_settings(fake_env({}));
  EXPECT_EQ(s.registry_url, "https://registry.example.com");
  // No variable sets the host: it is the URL without its scheme.
  EXPECT_EQ(s.registry_host, "registry.example.com");
  EXPECT_EQ(s.second_registry, "registry2.example.com");
  EXPECT_EQ(s.vault_addr, "https://127.0.0.1:8200");
}

TEST(Settings, EnvironmentOverridesAndEmptyValuesCount) {
  Settings s = load_settings(fake_env({{"REGOPS_REGISTRY_URL", "https://127.0.0.1:5443"},
                                       {"REGOPS_SECOND_REGISTRY", "mirror.local:5000"},
                                       {"VAULT_ADDR", "http://localhost:8200/"},
                                       {"SSL_CERT_FILE", "/tmp/ca.pem"},
                                       {"VAULT_CACERT", ""}}));
  EXPECT_EQ(s.registry_host, "127.0.0.1:5443");
  EXPECT_EQ(s.second_registry, "mirror.local:5000");
  EXPECT_EQ(s.vault_addr, "http://localhost:8200");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  // Set but empty stays empty, and the file named by SSL_CERT_FILE does not take its place.
  EXPECT_EQ(s.vault_ca_file, "");
}

struct UrlCase {
  const char* url;
  const char* authority;  // nullptr when the URL must be refused
};

class RegistryUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RegistryUrl, AuthorityOrRefusal) {
  const UrlCase& c = GetParam();
  if (c.authority) {
    EXPECT_EQ(registry_authority(c.url), c.authority);
  } else {
    EXPECT_THROW(registry_authority(c.url), std::runtime_error) << c.url;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryUrl,
    ::testing::Values(UrlCase{"https://registry.example.com", "registry.example.com"},
                      UrlCase{"https://127.0.0.1:5000", "127.0.0.1:5000"},
                      UrlCase{"https://[::1]:5000", "[::1]:5000"},
                      UrlCase{"http://registry.example.com", nullptr},
                      UrlCase{"http://127.0.0.1:5000", "127.0.0.1:5000"},
                      UrlCase{"registry.example.com:5000", "registry.example.com:5000"},
                      UrlCase{"https://registry.example.com/", nullptr},
                      UrlCase{"https://registry.example.com/v2", nullptr},
                      UrlCase{"https://user:pw@registry.example.com", nullptr},
                      UrlCase{"https://registry.example.com:0", nullptr},
                      UrlCase{"https://registry.example.com:70000", nullptr},
                      UrlCase{"https://registry.example.com?x=1", nullptr},
                      UrlCase{"https://", nullptr}, UrlCase{"", nullptr}));

TEST(Settings, NoCredentialsInClearTextToAnotherMachine) {
  struct Case {
    const char* variable;
    const char* value;
    const char* refusal;  // nullptr: accepted
    const char* url;      // as requests will use it
  };
  // Refusals are whole messages: the host appears without its port, so vault.internal:8200 is
  // reported as vault.internal.
  const Case cases[] = {
      {"VAULT_ADDR", "vault.internal:8200", nullptr, "https://vault.internal:8200"},
      {"VAULT_ADDR", "http://vault.internal:8200",
       "VAULT_ADDR uses http to vault.internal: the credentials would cross the network in "
       "clear text; use https",
       nullptr},
      {"VAULT_ADDR", "http://127.0.0.2:8200", nullptr, "http://127.0.0.2:8200"},
      {"REGOPS_REGISTRY_URL", "http://registry.example.com",
       "REGOPS_REGISTRY_URL uses http to registry.example.com: the credentials would cross the "
       "network in clear text; use https",
       nullptr},
      {"REGOPS_REGISTRY_URL", "registry.example.com", nullptr, "https://registry.example.com"},
      {"REGOPS_REGISTRY_URL", "http://[::1]:5000", nullptr, "http://[::1]:5000"},
      {"REGOPS_REGISTRY_URL", "https://registry.example.com:5000/", nullptr,
       "https://registry.example.com:5000"},
      {"REGOPS_REGISTRY_URL", "registry.example.com//", nullptr, "https://registry.example.com"},
  };
  for (const Case& c : cases) {
    // Only the variable under test is set, so a refusal cannot come from another one.
    auto load = [&] { return load_settings(fake_env({{c.variable, c.value}})); };
    if (c.refusal) {
      try {
        load();
        ADD_FAILURE() << c.value;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
      // A refused row has a null url, so it must not reach the comparison below.
      continue;
    }
    Settings s = load();
    EXPECT_EQ(std::string(c.variable) == "VAULT_ADDR" ? s.vault_addr : s.registry_url, c.url);
  }
}

}  // namespace
}  // namespace regops
