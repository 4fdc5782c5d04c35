// What a registry's challenge and a token service's reply say, read with no
// peer: the challenge parser, a Bearer challenge's scopes and the token URL
// built from them, the check of the realm a token is fetched from, and the
// token reply's fields and failures.
#include "registry/token_auth.h"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using Params = std::map<std::string, std::string>;

// Checks the token code one stage at a time, each on input built in memory. A table of header
// lines goes through parse_challenges and is compared field by field; the next test follows one
// 401 reply through bearer_challenge to token_url; the last two take check_realm and
// token_from_reply through accepted and refused inputs. Failures are recognised by a fragment of
// the exception's text, so rewording a message in the token code can break a case here. The tests
// share no state and can run in any order.
struct ChallengeCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<regops::Challenge> expected;
};

// Schemes and parameter names are expected in lower case, while values keep theirs. Quotes are
// stripped and backslash escapes resolved: the header's s\\1 becomes s\1. A comma inside quotes
// belongs to the value, so "pull,push" stays whole, while one outside may start a new challenge. A
// token68 such as abc== yields no parameters, and a challenge whose quote never closes is dropped
// without losing the one before it.
const ChallengeCase kChallenges[] = {
    {"Distribution",
     {R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull")"},
     {{"bearer", Params{{"realm", "https://auth.example/token"},
                        {"service", "registry.example"},
                        {"scope", "repository:a/b:pull"}}}}},
    {"GitLab",
     {R"(Bearer realm="https://gitlab.example.com/jwt/auth",service="container_registry",scope="repository:group/project:pull")"},
     {{"bearer", Params{{"realm", "https://gitlab.example.com/jwt/auth"},
                        {"service", "container_registry"},
                        {"scope", "repository:group/project:pull"}}}}},
    {"QuayNoScope",
     {R"(Bearer realm="https://quay.example/v2/auth",service="quay.example")"},
     {{"bearer",
       Params{{"realm", "https://quay.example/v2/auth"}, {"service", "quay.example"}}}}},
    {"QuotedCommaIsOneValue",
     {R"(Bearer realm="https://r/t",scope="repository:a/b:pull,push",error="insufficient_scope")"},
     {{"bearer", Params{{"realm", "https://r/t"},
                        {"scope", "repository:a/b:pull,push"},
                        {"error", "insufficient_scope"}}}}},
    {"EscapedQuote",
     {R"(Bearer realm="https://r/t?x=\"q\"", service = "s\\1")"},
     {{"bearer", Params{{"realm", "https://r/t?x=\"q\""}, {"service", "s\\1"}}}}},
    {"LowerCaseSchemeAndNames",
     {R"(bearer REALM="https://r/t")"},
     {{"bearer", Params{{"realm", "https://r/t"}}}}},
    {"TwoHeaders",
     {R"(Basic realm="registry")", R"(Bearer realm="https://r/t",service=s)"},
     {{"basic", Params{{"realm", "registry"}}},
      {"bearer", Params{{"realm", "https://r/t"}, {"service", "s"}}}}},
    {"BasicAndBearerInOneHeader",
     {R"(Basic realm="registry", Bearer realm="https://r/t", service="s")"},
     {{"basic", Params{{"realm", "registry"}}},
      {"bearer", Params{{"realm", "https://r/t"}, {"service", "s"}}}}},
    {"SchemeWithoutParamsAndAToken68",
     {R"(Negotiate, Other abc==, Bearer realm="https://r/t")"},
     {{"negotiate", {}}, {"other", {}}, {"bearer", Params{{"realm", "https://r/t"}}}}},
    {"HostAndPortInARepositoryName",
     {R"(Bearer realm="https://r/t",scope="repository:localhost:5000/a:pull repository:b:delete")"},
     {{"bearer",
       Params{{"realm", "https://r/t"},
              {"scope", "repository:localhost:5000/a:pull repository:b:delete"}}}}},
    {"UnterminatedQuoteKeepsWhatCameBefore",
     {R"(Basic realm="x", Bearer realm="https://r/t)"},
     {{"basic", Params{{"realm", "x"}}}}},
};

class Challenges : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(Challenges, AreReadPerRfc7235) {
  std::vector<regops::Challenge> got = regops::parse_challenges(GetParam().headers);
  // Fatal on a mismatch, because the loop indexes the expected list by the position in the result;
  // a longer result would read past its end.
  ASSERT_EQ(got.size(), GetParam().expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].scheme, GetParam().expected[i].scheme);
    EXPECT_EQ(got[i].params, GetParam().expected[i].params);
  }
}

// The generator puts the case name into the test's name in place of an index. GoogleTest accepts
// only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, Challenges, ::testing::ValuesIn(kChallenges),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BearerChallenge, ScopesSplitAndTheTokenUrlEncoded) {
  regops::HttpResponse reply;
  reply.status = 401;
  // Basic comes first, so the Bearer challenge has to be found by its scheme and not by its
  // position.
  reply.headers = {
      {"www-authenticate", R"(Basic realm="x")"},
      {"www-authenticate",
       R"(Bearer realm="https://r/t?a=1",service="reg istry",scope="repository:localhost:5000/a:pull repository:b:delete")"}};
  std::optional<regops::BearerChallenge> c = regops::bearer_challenge(reply);
  ASSERT_TRUE(c);
  // Scopes are split at spaces, not at colons: the port in localhost:5000 stays inside its scope.
  EXPECT_EQ(c->scopes, (Tags{"repository:localhost:5000/a:pull", "repository:b:delete"}));
  // The realm already has a query, so the parameters are joined with "&" and not with "?". Spaces,
  // colons and slashes in values are percent-encoded. The scopes come out sorted, with
  // repository:b ahead of repository:localhost, although the challenge named them the other way
  // round.
  EXPECT_EQ(regops::token_url(*c, {c->scopes.begin(), c->scopes.end()}),
            "https://r/t?a=1&service=reg%20istry&scope=repository%3Ab%3Adelete"
            "&scope=repository%3Alocalhost%3A5000%2Fa%3Apull");
}

TEST(RealmCheck, OnlyHttpsOnTheRegistrysHostOrATrustedOne) {
  // The last member lists further hosts a realm may be on: one without a port, one with.
  regops::TokenPeer peer{"https://registry.example:5000",
                         nullptr,
                         "",
                         nullptr,
                         {"auth.example", "sso.example:8443"}};
  // The registry's own host passes on other ports than 5000, in upper case and with a trailing
  // dot. A listed host without a port passes on any port, as auth.example:1 does; one listed with
  // a port has to match it.
  for (const char* ok :
       {"https://registry.example/token", "https://REGISTRY.example:9000/t",
        "https://registry.example.:5000/t",
        "https://auth.example:1/t", "https://sso.example:8443/t"}) {
    EXPECT_NO_THROW(regops::check_realm(ok, peer)) << ok;
  }
  // Look-alike names extend a permitted host at the front or at the back, so comparing by prefix
  // or suffix would let them through. In the address with "@", the registry's name is only the
  // user part and the host is what follows. Port 9443 fails because sso.example is listed with
  // 8443.
  const std::pair<const char*, const char*> refused[] = {
      {"http://registry.example/token", "not a plain https address"},
      {"https://registry.example/to ken", "not a plain https address"},
      {"https://evil.example/token",
       "is on evil.example, not on the registry's host registry.example"},
      {"https://sso.example:9443/t", "REGOPS_TOKEN_HOSTS"},
      {"https://registry.example@evil.example/t", "not a plain https address"},
      {"https://evilregistry.example/t", "is on evilregistry.example, not on"},
      {"https://registry.example.evil.example/t", "REGOPS_TOKEN_HOSTS"},
      {"https://auth.example.evil.example/t", "REGOPS_TOKEN_HOSTS"},
      {"https://[::1]:5000/t", "REGOPS_TOKEN_HOSTS"},
  };
  for (const auto& [realm, message] : refused) {
    try {
      regops::check_realm(realm, peer);
      // Non-fatal, so that one realm wrongly accepted does not hide the results of those after it.
      ADD_FAILURE() << realm;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(TokenReply, FieldsAndFailures) {
  // One instant is passed to each call and used in the expectations, so renewal times can be
  // compared exactly.
  auto now = std::chrono::system_clock::now();
  auto reply = [](long status, std::string body) {
    regops::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  regops::Token t = regops::token_from_reply(
      reply(200, R"({"token":"old","access_token":"new","expires_in":100})"), "https://r",
      {}, now);
  // When both fields are present, access_token wins over token.
  EXPECT_EQ(t.value, "new");
  // Renewal is due ten seconds before the end: 100 - 10 = 90.
  EXPECT_EQ(t.renew_at, now + std::chrono::seconds(90));
  t = regops::token_from_reply(
      reply(200, R"({"token":"only","issued_at":"2020-01-01T00:00:00Z"})"), "https://r",
      {}, now);
  EXPECT_EQ(t.value, "only");
  EXPECT_EQ(t.renew_at, now + std::chrono::seconds(60 - 10))
      << "60 s by default, from when we asked: a token service's clock behind ours changes nothing";
  // Times past what the clock can hold are not believed; a run keeps a token a day at
  // most.
  t = regops::token_from_reply(
      reply(200,
            R"({"token":"far","issued_at":"4048-12-15T10:00:00Z","expires_in":1e300})"),
      "https://r", {}, now);
  // The lifetime of 1e300 seconds is cut to one day, 86400, before the ten seconds come off.
  EXPECT_EQ(t.renew_at, now + std::chrono::seconds(86400 - 10));
  // The status is judged before the body: the 401 carries valid JSON and is still reported as a
  // refusal. An empty token and one that is not a string count as no token. The \n is a JSON
  // escape, which decodes to a line break that would split the header carrying the token. The
  // thousand brackets have to be stopped by the depth limit, not reported as plain bad JSON.
  const std::pair<regops::HttpResponse, const char*> failures[] = {
      {reply(401, "{}"), "refused the registry credentials: 401"},
      {reply(500, "oops"), "failed to give a token: 500"},
      {reply(200, "<html>"), "is not JSON"},
      {reply(200, R"({"token":""})"), "answered without a token"},
      {reply(200, R"({"token":7})"), "answered without a token"},
      {reply(200, R"({"token":"a\nX-Evil: 1"})"), "a token that cannot be sent"},
      {reply(200, std::string(1000, '[')), "nests deeper than 64 levels"},
  };
  for (const auto& [r, message] : failures) {
    try {
      regops::token_from_reply(r, "https://r", {}, now);
      ADD_FAILURE() << r.body;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace regops_test
