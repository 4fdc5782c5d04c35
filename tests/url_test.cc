// The one URL reading behind every security check: look-alike hosts must not
// pass for the trusted one, and what is the same peer must be seen as such.
#include "common/url.h"

#include <gtest/gtest.h>

namespace regops_test {
namespace {

// Feeds fixed texts to the URL functions and checks what they accept and what they make of it.
// parse_url and parse_authority give an optional Url, with the host in lower case, a final dot
// dropped and the default port filled in. authority, same_origin and is_loopback then work on that
// parsed form, not on the text. In a UrlCase with a null host the port and authority are not
// looked at.
struct UrlCase {
  const char* text;
  const char* host;  // nullptr: refused
  int port;
  const char* authority;
};

TEST(Url, ParsesOnceIntoSchemeHostAndPort) {
  const UrlCase cases[] = {
      {"https://Registry.Example:5000", "registry.example", 5000, "registry.example:5000"},
      {"https://registry.example.", "registry.example", 443, "registry.example"},
      {"http://127.0.0.1:8200/v1/x?y=1", "127.0.0.1", 8200, "127.0.0.1:8200"},
      {"https://[::1]:5000", "[::1]", 5000, "[::1]:5000"},
      {"https://[2001:DB8::1]", "[2001:db8::1]", 443, "[2001:db8::1]"},
      {"https://registry.example@evil.example/", nullptr, 0, ""},
      {"https://user:pw@registry.example", nullptr, 0, ""},
      {"ftp://registry.example", nullptr, 0, ""},
      {"https://registry.example/a b", nullptr, 0, ""},
      {"https://registry.example/#x", nullptr, 0, ""},
      {"https://reg\xc3\xa9.example", nullptr, 0, ""},
      {"https://", nullptr, 0, ""},
      {"https://..", nullptr, 0, ""},  // found by the fuzzer: a host of dots
      {"https://a..b", nullptr, 0, ""},
      {"https://a..", nullptr, 0, ""},  // also found by the fuzzer: a dot left after the last
      {"registry.example", nullptr, 0, ""},  // no scheme and none assumed
  };
  for (const UrlCase& c : cases) {
    std::optional<regops::Url> url = regops::parse_url(c.text);
    if (!c.host) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(regops::authority(*url), c.authority) << c.text;
  }
  // The second argument is the scheme to assume when the text has none; without it the table's
  // last entry is refused.
  EXPECT_EQ(regops::parse_url("vault.internal:8200", "https")->scheme, "https");
  // The query stays part of the path, and a URL with nothing after the host has an empty path, not
  // "/".
  EXPECT_EQ(regops::parse_url("https://r.example/v2/x?n=1")->path, "/v2/x?n=1");
  EXPECT_EQ(regops::parse_url("https://r.example")->path, "");
}

TEST(Url, LookAlikesAreOtherOrigins) {
  const regops::Url trusted = *regops::parse_url("https://registry.example:5000");
  const char* others[] = {
      "https://evilregistry.example:5000",           // a suffix
      "https://registry.example.evil.example:5000",  // a prefix
      "https://registry.example:5001",               // another port
      "https://registry.example",                    // the default port
      "http://registry.example:5000",                // in clear text
  };
  for (const char* other : others) {
    // The result is dereferenced unchecked, so each text in these lists must be one that parse_url
    // accepts.
    EXPECT_FALSE(regops::same_origin(trusted, *regops::parse_url(other))) << other;
  }
  for (const char* same : {"https://REGISTRY.example:5000/v2/", "https://registry.example.:5000"}) {
    EXPECT_TRUE(regops::same_origin(trusted, *regops::parse_url(same))) << same;
  }
  // Port 443 written out equals the https default, and [0:0::1] is a longer spelling of [::1], so
  // addresses have to be compared by value.
  EXPECT_TRUE(regops::same_origin(*regops::parse_url("https://[::1]:443"),
                                  *regops::parse_url("https://[0:0::1]")));
}

TEST(Url, LoopbackIsThisMachineOnly) {
  for (const char* near : {"http://127.0.0.1:1", "http://127.9.8.7", "http://localhost:8200",
                           "http://[::1]:80", "http://LOCALHOST."}) {
    EXPECT_TRUE(regops::is_loopback(*regops::parse_url(near))) << near;
  }
  for (const char* far : {"http://127.example", "http://localhost.example", "http://10.0.0.1",
                          "http://[::2]", "http://128.0.0.1", "http://127.0.0.1.evil.example",
                          "http://127.0.0.1.nip.example:8200"}) {
    EXPECT_FALSE(regops::is_loopback(*regops::parse_url(far))) << far;
  }
}

TEST(Url, AuthoritiesAsWrittenInSettings) {
  EXPECT_EQ(regops::authority(*regops::parse_authority("Auth.Example:8443")), "auth.example:8443");
  EXPECT_EQ(regops::parse_authority("auth.example")->port, 443);
  // A setting holds a host and perhaps a port; a path, a user, a space or an empty text is refused
  // rather than trimmed.
  for (const char* bad : {"auth.example/x", "user@auth.example", "", "a b"}) {
    EXPECT_FALSE(regops::parse_authority(bad)) << bad;
  }
}

}  // namespace
}  // namespace regops_test
