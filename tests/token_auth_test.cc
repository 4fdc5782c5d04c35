// Registries that want a token: clear-images end to end against a real
// registry in token mode with our token service (a token per scope, the
// service's failures, a realm on another host), and against a scripted one
// where a token expires mid-batch, where a kind of request is known to want
// one, and where the check before the DELETEs has none yet.
#include "registry/token_auth.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "cleanup/clear_images.h"
#include "cleanup/sweep.h"
#include "cleanup/deletion_plan.h"
#include "cleanup/deletion_loop.h"
#include "registry/registry_client.h"
#include "../bench/delay_proxy.h"
#include "standins/token_service.h"
#include "support/fake_registry.h"
#include "support/tls.h"
#include "common/sha256.h"
#include "support/deletion.h"
#include "support/registry.h"
#include "support/scripted_dialogs.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;

// A real registry seeded with Basic, then restarted asking for our tokens.
class TokenRegistry : public ::testing::Test {
 protected:
  // At DEBUG the log also holds the detailed messages, so the search for tokens in it covers them
  // too.
  void SetUp() override { regops::setup_logging("DEBUG", scratch_.file("regops.log")); }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }
  // Call this after seeding, because the seeder works with the Basic credentials. The host in the
  // realm can be changed to test one that differs from the registry's.
  void token_mode(const std::string& realm_host = "127.0.0.1") {
    server_.restart_with_token_auth(tokens_.realm(realm_host), tokens_.signing_cert());
  }
  // The address is read anew on each call, so a registry built after a restart points at the
  // restarted server. trusted names the further hosts a realm may be on.
  regops::Registry registry(std::vector<std::string> trusted = {}) {
    return {server_.url(), &creds_, server_.ca_file(), &http_, std::move(trusted)};
  }
  std::string clear(const regops::Registry& r, ScriptedDialogs& script) {
    ::testing::internal::CaptureStdout();
    // The capture has to end on an exception too: several tests catch the failure and call clear()
    // again, and googletest aborts when a second capture starts while one is open.
    try {
      regops::clear_images(r, script.dialogs());
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return hide_sizes(::testing::internal::GetCapturedStdout());
  }
  // The registry's tags, read with a token minted for the test.
  Tags tags(const std::string& repo) {
    regops::HttpRequest req;
    req.url = server_.url() + "/v2/" + repo + "/tags/list";
    req.ca_file = server_.ca_file();
    // A minted token bypasses the token service, so this read adds nothing to tokens_.requests()
    // and tests can count those afterwards. It does go through http_ and so counts in
    // requests_sent().
    req.headers = {"Authorization: Bearer " +
                   tokens_.mint({"repository:" + repo + ":pull"})};
    regops::HttpResponse r = http_.perform(req, "the test registry");
    nlohmann::json body = nlohmann::json::parse(r.body);
    // A registry may give null for a repository whose tags are all gone. That, and a reply without
    // the field, reads as an empty list.
    return body["tags"].is_array() ? body["tags"].get<Tags>() : Tags{};
  }

  // The order of these members matters: the scratch directory comes before the servers that work
  // in it, and the server and credentials before the seeder.
  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
  TokenService tokens_{scratch_.path(), "corvane", kPassword};
  regops::HttpClient http_;
};

TEST_F(TokenRegistry, ClearImagesListsPicksAndDeletes) {
  for (const char* t : {"a", "b", "c"}) seed_.push_image("team/app", t, t);
  token_mode();
  // The answers are given in the order of the dialogs: first the repository, then the tags to
  // delete.
  ScriptedDialogs script{"team/app", Tags{"a", "c"}};
  EXPECT_EQ(clear(registry(), script),
            "Successfully deleted team/app:a\nSuccessfully deleted team/app:c\n" + space_lines("team/app"));
  ASSERT_EQ(script.shown.size(), 2u);
  EXPECT_EQ(script.shown[0].choices.size(), 2u) << "the catalog was listed";
  EXPECT_EQ(tags("team/app"), Tags{"b"});
  std::set<std::string> scopes;
  for (const TokenRequest& r : tokens_.requests()) {
    EXPECT_TRUE(r.had_credentials);
    EXPECT_EQ(r.service, kTokenServiceName);
    scopes.insert(r.scopes.begin(), r.scopes.end());
  }
  // Three kinds of work need three separate scopes: listing the repositories, reading the
  // manifests and deleting. A set hides repeats; how often each is asked for is counted in the
  // next tests.
  EXPECT_EQ(scopes,
            (std::set<std::string>{"registry:catalog:*", "repository:team/app:pull",
                                   "repository:team/app:delete"}));
  std::string log = read_file(scratch_.file("regops.log"));
  EXPECT_NE(log.find("Asking the token service " + tokens_.realm()), std::string::npos);
  // The JSON header of a signed JWT encodes to text that starts with eyJ, so finding none shows
  // that no token was written out.
  EXPECT_EQ(log.find("eyJ"), std::string::npos) << "a token reached the log";
}

TEST_F(TokenRegistry, ManyDeletionsAskForOneTokenPerScope) {
  seed_.push_variants("bulk", "t", 300);
  token_mode();
  Tags chosen;
  for (int i = 0; i < 300; ++i) chosen.push_back(fmt::format("t{}", i));
  ScriptedDialogs script{"bulk", chosen};
  std::string printed = clear(registry(), script);
  // One line for each deleted tag, and the two lines about space at the end.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 300 + 2)
      << printed.substr(0, 500);
  EXPECT_TRUE(tags("bulk").empty());
  // The call to tags() just before does not count here, since its token is minted directly.
  EXPECT_EQ(tokens_.requests().size(), 3u) << "catalog, pull and delete";
  // The sweep's GET, the loop's HEAD and DELETE a tag, the tags listed
  // before and after the deletions, the question whether the registry
  // answers the referrers API, and a few first requests refused before
  // a token was held: no tag pays a refusal.
  EXPECT_LE(http_.requests_sent(), 3u * 300 + 12);
}

TEST_F(TokenRegistry, ACleanUpOverManyRepositoriesAsksForEachScopeOnceARun) {
  for (int r = 0; r < 4; ++r) seed_.push_variants(fmt::format("many/r{}", r), "t", 5);
  token_mode();
  regops::ClearOptions options{.repositories = {"many/*"},
                               .rules = regops::TagRules{{"t[1-3]"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  regops::clear_images(registry(), {nullptr, nullptr, nullptr, nullptr}, options);
  std::string printed = ::testing::internal::GetCapturedStdout();
  std::map<std::string, int> asked;
  for (const TokenRequest& r : tokens_.requests()) {
    for (const std::string& scope : r.scopes) ++asked[scope];
  }
  for (int r = 0; r < 4; ++r) {
    std::string repo = fmt::format("many/r{}", r);
    EXPECT_NE(printed.find("Successfully deleted " + repo + ":t3\n"), std::string::npos)
        << printed;
    EXPECT_EQ(tags(repo), (Tags{"t0", "t4"}));
    // Reading ahead and the repository's turn share the run's tokens.
    EXPECT_EQ(asked["repository:" + repo + ":pull"], 1) << repo;
    EXPECT_EQ(asked["repository:" + repo + ":delete"], 1) << repo;
  }
  // A 404 sent with Basic (distribution's answer to a route it does not know,
  // such as the referrers question) shows nothing about Basic: taken for
  // proof, the DELETE batches went out unprobed and every DELETE paid a
  // refusal (108 requests in all here). Each kind of request pays one refusal
  // a run: 77 requests. The
  // repositories take their turns side by side, so two turns' first requests
  // of a kind can both leave before the registry's challenge is back: never
  // more than one refusal a repository and kind (88).
  EXPECT_LE(http_.requests_sent(), 88u);
}

// The real registry in token mode, tokens of 1 s, and the token service
// refusing the second delete token: the DELETEs the registry carried out are
// each reported deleted, the ones that needed the refused token each failed,
// and the summary counts both, in text and in the log.
TEST_F(TokenRegistry, ADeleteTokenThatCannotBeHadFailsOnlyWhatNeededIt) {
  seed_.push_variants("r", "t", 50);
  token_mode();
  tokens_.expires_in = 1;
  std::mutex m;
  int delete_tokens = 0;
  tokens_.answer = [&](const TokenRequest& request, httplib::Response& res) {
    bool for_delete = std::any_of(request.scopes.begin(), request.scopes.end(),
                                  [](const std::string& s) { return s.ends_with(":delete"); });
    std::lock_guard<std::mutex> lock(m);
    if (!for_delete || ++delete_tokens != 2) return false;
    res.status = 500;
    res.set_content("token service down", "text/plain");
    return true;
  };
  // One request at a time, 40 ms away: the 50 DELETEs take 2 s at least, so
  // the first 1-s delete token runs out midway.
  http_.in_flight().fix(1);
  const std::string url = server_.url();
  regops_bench::DelayProxy far(std::stoi(url.substr(url.rfind(':') + 1)),
                               std::chrono::milliseconds(40));
  regops::Registry at_a_distance = registry();
  at_a_distance.url = "https://127.0.0.1:" + std::to_string(far.port());
  regops::ClearOptions options{.repositories = {"r"}, .rules = regops::TagRules{{"*"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(at_a_distance, {nullptr, nullptr, nullptr, nullptr}, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  Tags left = tags("r");
  size_t lost = 50 - left.size();
  size_t said_deleted = 0, said_failed = 0;
  for (const std::string& line : split_lines(out)) {
    said_deleted += line.starts_with("Successfully deleted r:");
    said_failed += line.starts_with("Failed to delete r:");
    if (line.starts_with("Successfully deleted r:")) {
      EXPECT_EQ(std::count(left.begin(), left.end(), line.substr(23)), 0) << line;
    }
  }
  ASSERT_GT(lost, 0u) << out;
  std::string asked;
  for (const TokenRequest& r : tokens_.requests()) {
    for (const std::string& scope : r.scopes) asked += scope + " ";
    asked += "\n";
  }
  ASSERT_LT(lost, 50u) << "the first token outlived the run: " << asked;
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said_deleted, lost) << out;
  EXPECT_EQ(said_failed, left.size()) << out;
  EXPECT_NE(out.find(fmt::format("Summary: {} deleted, 0 kept, {} failed", lost, left.size())),
            std::string::npos)
      << out;
}

// A registry in token mode whose delete token expires after a few deletions:
// one fresh token, and the refused deletions go out again together.
TEST(TokenExpiry, ATokenThatExpiresMidBatchCostsOneTokenRequest) {
  Scratch scratch;
  // The certificates must be in the directory before they are used: the registry below names
  // ca.crt from it as its certificate authority.
  make_test_pki(scratch.path());
  TokenService tokens(scratch.path(), "corvane", kPassword);
  // The fake registry answers on several threads at once, and this mutex guards the variables
  // below.
  std::mutex m;
  std::set<std::string> revoked;
  int deletes = 0, in_flight = 0, most_after_refusal = 0;
  bool refused = false;
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::string action = req.method == "DELETE" ? "delete" : "pull";
    std::unique_lock<std::mutex> lock(m);
    // The order of the conditions matters: deletes rises only for a DELETE that carries a token.
    // It equals 4 once, so the first delete token is revoked and its replacement never is. The
    // fourth DELETE is itself refused by the check that follows.
    if (req.method == "DELETE" && auth.starts_with("Bearer ") && ++deletes == 4) {
      revoked.insert(auth);  // expires now, with DELETEs of it in flight
    }
    // Two cases share this answer: a request with no token yet, and one whose token has expired.
    // Only the second sets refused and adds the invalid_token error, so the first ordinary
    // challenge is not taken for the expiry.
    if (!auth.starts_with("Bearer ") || revoked.count(auth)) {
      refused = refused || revoked.count(auth);
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     fmt::format(R"(Bearer realm="{}",service="{}",scope="repository:r:{}"{})",
                                 tokens.realm(), kTokenServiceName, action,
                                 revoked.count(auth) ? R"(,error="invalid_token")" : ""));
      return;
    }
    if (req.path == "/v2/r/tags/list") {
      nlohmann::json names = nlohmann::json::array();
      for (int i = 0; i < 40; ++i) names.push_back(fmt::format("t{}", i));
      res.set_content(nlohmann::json{{"name", "r"}, {"tags", names}}.dump(), "application/json");
      return;
    }
    std::string ref = req.path.substr(req.path.rfind('/') + 1);
    if (req.method == "DELETE") {
      // The choice is copied while the lock is held. refused may change during the sleep, and a
      // DELETE that did not raise in_flight must not lower it.
      bool counted = refused;  // a retry after the refusal
      if (counted) most_after_refusal = std::max(most_after_refusal, ++in_flight);
      // The lock is released for the sleep so that other DELETEs can come in meanwhile. Held
      // throughout, it would let one through at a time and most_after_refusal could not pass 1.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lock.lock();
      if (counted) --in_flight;
      res.status = 202;
      return;
    }
    // The digest is computed from the tag's name, so the 40 tags have 40 different images and each
    // needs a DELETE of its own.
    res.set_header("Docker-Content-Digest", regops::sha256_digest(ref));
  });
  regops::Credentials creds{"corvane", kPassword};
  regops::HttpClient http;
  regops::Registry registry{fake.url(), &creds, scratch.file("ca.crt"), &http};
  regops::ClearOptions rules{.repositories = {"r"}, .rules = regops::TagRules{{"*"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, rules);
  std::string out = lines_before_summary(hide_sizes(::testing::internal::GetCapturedStdout()));
  EXPECT_EQ(status, 0) << out;
  // Every tag is reported, the refused ones after their second try, followed by the two lines
  // about space.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40 + 2) << out;
  int delete_tokens = 0;
  // Requests for other scopes, such as the one for reading, are left out: the whole list of scopes
  // must be the delete scope alone.
  for (const TokenRequest& r : tokens.requests()) {
    delete_tokens += r.scopes == std::vector<std::string>{"repository:r:delete"};
  }
  // Without this check the test could pass with no token ever expiring.
  EXPECT_TRUE(refused) << "the token never expired: the test shows nothing";
  EXPECT_EQ(delete_tokens, 2) << "the first, and one fresh one for the whole batch";
  EXPECT_GT(most_after_refusal, 1) << "the refused deletions went out again one at a time";
}

// Once the registry has asked for a token for a kind of request, the next
// repository's request of that kind goes with one from the start: no
// request is sent with Basic only to be refused.
TEST(TokenFromTheStart, NoRequestGoesWithBasicOnceItsKindWasAskedForAToken) {
  Scratch scratch;
  make_test_pki(scratch.path());
  TokenService tokens(scratch.path(), "corvane", kPassword);
  std::mutex m;
  std::set<std::string> challenged;  // kinds of request answered with a challenge
  std::vector<std::string> basic_after;
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    std::string kind = req.method == "DELETE" ? "delete" : "pull";
    // The name is what stands between /v2/ and the next slash: /v2/r1/tags/list gives r1. This
    // works for names of one part, like those used here.
    std::string repo = req.path.substr(4, req.path.find('/', 4) - 4);
    std::lock_guard<std::mutex> lock(m);
    if (!req.get_header_value("Authorization").starts_with("Bearer ")) {
      // The check must come before the insert on the next line. The first request of a kind
      // without a token is expected and only marks the kind; a later one is recorded as a failure.
      if (challenged.count(kind)) basic_after.push_back(req.method + " " + req.path);
      challenged.insert(kind);
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     fmt::format(R"(Bearer realm="{}",service="{}",scope="repository:{}:{}")",
                                 tokens.realm(), kTokenServiceName, repo, kind));
      return;
    }
    if (req.path.ends_with("/tags/list")) {
      res.set_content(nlohmann::json{{"name", repo}, {"tags", {"t0", "t1"}}}.dump(),
                      "application/json");
    } else if (req.method == "DELETE") {
      res.status = 202;
    } else if (req.path.find("/manifests/") != std::string::npos) {
      // The digest is computed from the whole path, so t0 in r1 and t0 in r2 are different images,
      // as are t0 and t1.
      res.set_header("Docker-Content-Digest", regops::sha256_digest(req.path));
    } else {
      // Questions this registry does not know, such as the one for referrers, get a 404, and the
      // clean-up has to carry on.
      res.status = 404;
    }
  });
  regops::Credentials creds{"corvane", kPassword};
  regops::HttpClient http;
  // With more in flight, a second request could leave with Basic before the challenge to the first
  // had come back, and basic_after would record it without a fault in the client.
  http.in_flight().fix(1);  // one request at a time: the registry sees them in the order sent
  regops::Registry registry{fake.url(), &creds, scratch.file("ca.crt"), &http};
  regops::ClearOptions rules{.repositories = {"r1", "r2", "r3"},
                             .rules = regops::TagRules{{"*"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, rules);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("Successfully deleted r3:t1\n"));
  // Both kinds must have been challenged, or the empty list below would prove nothing.
  EXPECT_EQ(challenged, (std::set<std::string>{"delete", "pull"}));
  EXPECT_TRUE(basic_after.empty()) << ::testing::PrintToString(basic_after);
}

// The check before the DELETEs, in a flow that holds no read token yet (its
// repository was swept ahead with tokens of its own): the listing fetches
// the token first, and only then do the lookups go, so that the two never
// both ask the token service.
TEST(TokenCheck, WithoutAReadTokenTheLookupsWaitForTheListing) {
  Scratch scratch;
  make_test_pki(scratch.path());
  TokenService tokens(scratch.path(), "corvane", kPassword);
  std::mutex m;
  // listing_pending is true from the arrival of a tag listing without a token until the listing
  // comes again with one. looked_up_meanwhile stays set once a HEAD has arrived in that time.
  bool listing_pending = false, looked_up_meanwhile = false;
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    bool bearer = req.get_header_value("Authorization").starts_with("Bearer ");
    bool listing = req.path == "/v2/r/tags/list";
    {
      // The lock covers the two flags and not the wait below, so a lookup can still be answered
      // while the refusal is held back.
      std::lock_guard<std::mutex> lock(m);
      if (req.method == "HEAD") looked_up_meanwhile |= listing_pending;
      if (listing) listing_pending = !bearer;
    }
    if (listing && !bearer) {
      // Refused after a while, so that a lookup sent beside it would come meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!bearer) {
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     fmt::format(R"(Bearer realm="{}",service="{}",scope="repository:r:{}")",
                                 tokens.realm(), kTokenServiceName,
                                 req.method == "DELETE" ? "delete" : "pull"));
      return;
    }
    if (listing) {
      res.set_content(R"({"name":"r","tags":["a","b"]})", "application/json");
      return;
    }
    // The digest comes from the last part of the path, so a and b are different images and
    // deleting a does not touch b.
    res.status = req.method == "DELETE" ? 202 : 200;
    res.set_header("Docker-Content-Digest",
                   regops::sha256_digest(req.path.substr(req.path.rfind('/') + 1)));
  });
  regops::Credentials creds{"corvane", kPassword};
  regops::HttpClient http;
  regops::Registry registry{fake.url(), &creds, scratch.file("ca.crt"), &http};
  regops::Registry ahead = registry;
  // The sweep gets a cache of its own, so its read token is not known to registry and the deletion
  // starts with none. Both copies still use the same client and credentials.
  ahead.tokens = std::make_shared<regops::TokenCache>();
  Tags tags{"a", "b"};
  std::optional<regops::Sweep> sweep = regops::resolve_digests(ahead, "r", tags, nullptr);
  // The plan deletes a and knows that b stays. It takes over the digests from the sweep, so the
  // sweep must not be used afterwards.
  regops::DeletionPlan plan = regops::make_plan("r", tags, {"a"}, std::move(*sweep));
  ::testing::internal::CaptureStdout();
  // The loop is called directly, without dialogs or rules, so that the check before the DELETEs is
  // the first thing to need a token in this flow.
  regops::LoopResult result = regops::delete_image_tag(registry, plan);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.finished) << out;
  // Searching backwards from position 0 can match only at the start, so the line for a must open
  // the output.
  EXPECT_EQ(out.rfind("Successfully deleted r:a\n", 0), 0u) << out;
  EXPECT_FALSE(looked_up_meanwhile) << "a lookup went beside a listing that had no token";
  int pull_tokens = 0;
  for (const TokenRequest& r : tokens.requests()) {
    pull_tokens += r.scopes == std::vector<std::string>{"repository:r:pull"};
  }
  // Fewer would mean that the two flows shared a token and the case was not tested; more, that the
  // listing and the lookups both asked.
  EXPECT_EQ(pull_tokens, 2) << "one for the sweep's flow, one for the check's";
}

TEST_F(TokenRegistry, ARealmOnAnotherHostIsTrustedOnlyWhenListed) {
  seed_.push_image("team/app", "a", "a");
  // The registry is on 127.0.0.1. localhost leads to the same machine but is another name, and
  // names are what is compared.
  token_mode("localhost");
  ScriptedDialogs script{"team/app", Tags{"a"}};
  try {
    clear(registry(), script);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is on localhost:"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("REGOPS_TOKEN_HOSTS"), std::string::npos);
  }
  // The refusal has to come before the token service is called, because that request carries the
  // registry credentials.
  EXPECT_TRUE(tokens_.requests().empty()) << "credentials went to the other host";
  // The same script serves again, since the first run failed while listing the catalog, before any
  // dialog was shown.
  EXPECT_EQ(clear(registry({"localhost"}), script), "Successfully deleted team/app:a\n" + space_lines("team/app"));
  EXPECT_FALSE(tokens_.requests().empty());
}

TEST_F(TokenRegistry, TokenServiceFailuresStopBeforeAnyDeletion) {
  seed_.push_image("team/app", "a", "a");
  token_mode();
  // Each entry replaces the service's reply: a refusal of the credentials, a page that is not
  // JSON, and JSON with no token in it.
  const std::pair<std::function<void(httplib::Response&)>, const char*> cases[] = {
      {[](httplib::Response& res) { res.status = 401; },
       "refused the registry credentials: 401"},
      {[](httplib::Response& res) { res.set_content("<html>", "text/html"); },
       "is not JSON"},
      {[](httplib::Response& res) {
         res.set_content(R"({"expires_in":60})", "application/json");
       },
       "answered without a token"},
  };
  for (const auto& [reply, message] : cases) {
    tokens_.override_reply = reply;
    // Each case gets a fresh script, so no answer used up by an earlier run can affect it.
    ScriptedDialogs script{"team/app", Tags{"a"}};
    try {
      clear(registry(), script);
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  tokens_.override_reply = nullptr;
  // The realm stays on the registry's host, so the realm check passes and the connection is what
  // fails: the port was free a moment ago and nothing is started on it. The signing certificate is
  // the same, so tokens minted by tokens_ remain valid.
  server_.restart_with_token_auth(
      "https://127.0.0.1:" + std::to_string(free_port()) + "/token",
      tokens_.signing_cert());
  ScriptedDialogs script{"team/app", Tags{"a"}};
  try {
    clear(registry(), script);
    ADD_FAILURE() << "expected the token service to be unreachable";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Request to the token service failed"),
              std::string::npos)
        << e.what();
  }
  // After four failed runs the tag is still there. The minted token makes this readable although
  // the registry now names a service that does not answer.
  EXPECT_EQ(tags("team/app"), Tags{"a"});
}

}  // namespace
}  // namespace regops_test
