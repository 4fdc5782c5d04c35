// Clean-ups across the registry: every repository a pattern matches, each by
// its own plan, with --keep-last per repository, --older-than, images that
// cannot be dated, the summary, and the JSON records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cleanup/clear_images.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "support/deletion.h"
#include "support/fake_registry.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;
using nlohmann::json;

// Dates are counted back from the present in steps of 24 hours, so the ages the rules see stay the
// same whenever the tests run.
std::string days_ago(int days) {
  return regops::format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
}

// Each test gets its own registry, seeded with four repositories of four images. The tests call
// clear_images in this process through run(), or start the program itself against the same server.
class RegistryWide : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging is set for the whole process, so TearDown has to put INFO back for the tests that
    // follow.
    regops::setup_logging("CRITICAL", std::nullopt);
    // Three repositories that ci/* matches, one that it does not; t1 is the
    // oldest image of each, t4 the newest.
    for (const char* repo : {"ci/a", "ci/b", "ci/c", "other/x"}) {
      for (int i = 1; i <= 4; ++i) {
        // The age is 50 - 10 * i days, so t1 is 40 days old, t2 30, t3 20 and t4 10. The content
        // names both repository and tag, which gives every image its own digest; tags sharing a
        // digest would vanish together when it is deleted.
        seed_.push_image(repo, fmt::format("t{}", i), fmt::format("{} {}", repo, i), false,
                         days_ago(50 - 10 * i));
      }
    }
  }
  void TearDown() override { regops::setup_logging("INFO", std::nullopt); }

  // Returns the exit status and what was printed, with sizes masked so that whole lines can be
  // compared. The client and the Registry pointing to it live for one call.
  std::pair<int, std::string> run(Tags repositories, regops::TagRules rules,
                                  bool dry_run = false) {
    regops::HttpClient http;
    regops::Registry registry{server_.url(), &creds_, server_.ca_file(), &http};
    regops::ClearOptions options{.dry_run = dry_run, .repositories = std::move(repositories),
                                 .rules = std::move(rules)};
    ::testing::internal::CaptureStdout();
    // The four dialogs are null because the options already name the repositories and the rules,
    // so nothing has to be asked.
    int status = regops::clear_images(registry, {nullptr, nullptr, nullptr, nullptr}, options);
    return {status, hide_sizes(::testing::internal::GetCapturedStdout())};
  }

  // The order of these members matters: they are built from top to bottom, the server needs the
  // scratch directory, and the seeder needs the server's address, its CA file and the credentials.
  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  regops::Credentials creds_{"corvane", kPassword};
  Seeder seed_{server_.url(), server_.ca_file(), creds_};
};

TEST_F(RegistryWide, EveryMatchingRepositoryIsCleanedByItsOwnPlan) {
  // The 2 is keep-last, counted per repository: four tags less two leaves two to delete in each of
  // three repositories, hence 6 and 6. The real run below reports the same numbers, which it could
  // not do if the dry run had deleted anything.
  auto [dry_status, dry] = run({"ci/*"}, {{"t*"}, {}, 2}, true);
  EXPECT_EQ(dry_status, 0);
  EXPECT_TRUE(dry.ends_with("Summary: 6 would be deleted, 6 kept in 3 repositories; up to … to free\n")) << dry;

  auto [status, out] = run({"ci/*"}, {{"t*"}, {}, 2});
  EXPECT_EQ(status, 0) << out;
  for (const char* repo : {"ci/a", "ci/b", "ci/c"}) {
    EXPECT_THAT(seed_.tags(repo), ::testing::UnorderedElementsAre("t3", "t4")) << repo;
    for (const char* tag : {"t1", "t2"}) {
      EXPECT_NE(out.find(fmt::format("Successfully deleted {}:{}\n", repo, tag)),
                std::string::npos)
          << out;
    }
  }
  EXPECT_EQ(seed_.tags("other/x").size(), 4u) << "a repository the pattern does not match";
  EXPECT_TRUE(out.ends_with("Summary: 6 deleted, 6 kept, 0 failed in 3 repositories; up to … to free\n")) << out;
  // The garbage-collection line once, at the end, however many repositories.
  size_t notes = 0;
  // Searching again from at + 1 counts every occurrence. The check after it also pins the place of
  // the single note, directly before the summary.
  for (size_t at = out.find(kSpaceNote); at != std::string::npos; at = out.find(kSpaceNote, at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u) << out;
  EXPECT_NE(out.find(kSpaceNote + "Summary: "), std::string::npos) << out;
  // Repositories take their turns side by side, so their lines may
  // interleave; within each, the chosen order holds.
  for (const char* repo : {"ci/a", "ci/b", "ci/c"}) {
    // Both lines were found above, so these are real positions. Comparing two npos values would
    // say nothing about order.
    EXPECT_LT(out.find(fmt::format("deleted {}:t1\n", repo)), out.find(fmt::format("deleted {}:t2\n", repo)))
        << out;
  }
}

TEST_F(RegistryWide, OlderThanGoesByTheImagesAgeAndKeepsWhatCannotBeDated) {
  // ci/a: t1 made 40 days ago ... t4 made 10 days ago; an image with no date.
  seed_.push_image("ci/a", "undated", "no date");
  // The dry run says "Would keep" for each tag it would keep, the rule as
  // the operator wrote it; the real run logs its "Kept" lines, every reason
  // alike, and shows what it did.
  const regops::TagRules rules{{"*"}, {}, {}, std::chrono::hours(24 * 25), "600h"};
  auto [dry_status, dry] = run({"ci/a"}, rules, true);
  EXPECT_EQ(dry_status, 0) << dry;
  for (const char* line : {"Would keep ci/a:undated: its image has no creation time\n",
                           "Would keep ci/a:t3: newer than 600h\n",
                           "Would keep ci/a:t4: newer than 600h\n"}) {
    EXPECT_NE(dry.find(line), std::string::npos) << line << dry;
  }
  EXPECT_EQ(dry.find("Kept "), std::string::npos) << dry;
  auto [status, out] = run({"ci/a"}, rules);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(seed_.tags("ci/a"), ::testing::UnorderedElementsAre("t3", "t4", "undated"));
  EXPECT_EQ(out.find("ci/a:undated"), std::string::npos) << "a kept line is the log's: " << out;
  EXPECT_TRUE(out.ends_with("Summary: 2 deleted, 3 kept, 0 failed in 1 repository; up to … to free\n")) << out;

  // With --keep-last 1 the newest stays; of the rest only the older ones go.
  auto [both_status, both] = run({"ci/b"}, {{"*"}, {}, 1, std::chrono::hours(24 * 15)});
  EXPECT_EQ(both_status, 0) << both;
  EXPECT_THAT(seed_.tags("ci/b"), ::testing::UnorderedElementsAre("t4"));
}

TEST(RegistryWideFaults, ARefusedDeletionInOneRepositoryLetsTheNextOneRun) {
  FakeRegistry fake([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/_catalog") {
      res.set_content(R"({"repositories":["r1","r2","r3","skip"]})", "application/json");
      return;
    }
    // "/v2/" is four characters long, so the name starts at index 4 and runs to the next slash: in
    // /v2/r2/tags/list that slash is at 6, which gives r2. This works for names of one component,
    // like those in this catalog.
    std::string repo = req.path.substr(4, req.path.find('/', 4) - 4);
    if (req.path.ends_with("/tags/list")) {
      res.set_content(json{{"name", repo}, {"tags", {"a"}}}.dump(), "application/json");
      return;
    }
    if (req.method == "DELETE") {
      res.status = repo == "r2" ? 500 : 202;
      return;
    }
    // The last character of r1, r2 or r3 is a digit and so valid hex, which gives each repository
    // a well-formed digest of its own.
    res.set_header("Docker-Content-Digest", "sha256:" + std::string(64, repo.back()));
  });
  regops::setup_logging("CRITICAL", std::nullopt);
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  // The ? stands for one character, so r1, r2 and r3 match and skip does not.
  regops::ClearOptions options{.repositories = {"r?"}, .rules = regops::TagRules{{"*"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images({fake.url(), &creds, "", &http},
                                    {nullptr, nullptr, nullptr, nullptr}, options);
  std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
  regops::setup_logging("INFO", std::nullopt);
  // One failed deletion is enough for exit status 1, even though r3 was still cleaned after r2
  // failed.
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Failed to delete r2:a: 500"), std::string::npos) << out;
  EXPECT_NE(out.find("Successfully deleted r3:a\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Summary: 2 deleted, 0 kept, 1 failed in 3 repositories; up to … to free\n")) << out;
  // skip is in the catalog, but a repository outside the pattern must not cost even a listing.
  for (const std::string& r : fake.requests()) EXPECT_EQ(r.find("/v2/skip/"), std::string::npos);
}

TEST_F(RegistryWide, JsonRecordsAreWhatTheRegistryLost) {
  VaultStandin vault(scratch_, default_vault_config());
  RunOptions options = regops_options(vault.addr());
  // The program runs as a separate process and is configured through its environment.
  // SSL_CERT_FILE makes it trust the test server's certificate, which no system store knows.
  options.env["REGOPS_REGISTRY_URL"] = server_.url();
  options.env["SSL_CERT_FILE"] = server_.ca_file();
  seed_.push_image("ci/c", "undated", "no date");
  // t[12] chooses t1 and t2, and the second --tag adds undated. All are subject to --older-than,
  // which an image without a date cannot meet, so it is reported as kept.
  RunResult r = run_regops(scratch_,
                           {"-a", "clear-images", "--repository", "ci/*", "--tag", "t[12]",
                            "--tag", "undated", "--older-than", "1d", "--output", "json"},
                           options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The progress message has to be on stderr, since a single plain line on stdout would break the
  // parsing below.
  EXPECT_NE(r.err.find("Connected to Vault"), std::string::npos) << r.err;
  std::map<std::string, std::set<std::string>> deleted;
  json summary;
  size_t kept = 0;
  for (const std::string& line : split_lines(r.out)) {
    json record = json::parse(line);  // every line of stdout is one JSON object
    // The summary is a record of another shape, without an action, so it is set aside before the
    // fields of a tag record are read.
    if (record.contains("summary")) {
      summary = record["summary"];
      continue;
    }
    if (record["action"] == "deleted") {
      // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
      EXPECT_EQ(record["digest"].get<std::string>().rfind("sha256:", 0), 0u) << line;
      deleted[record["repository"]].insert(record["tag"].get<std::string>());
      EXPECT_TRUE(record.contains("time")) << "the rules read the dates: " << line;
    } else {
      EXPECT_EQ(record["action"], "kept") << line;
      EXPECT_EQ(record["reason"], "undated") << line;
      EXPECT_TRUE(record["tag"] == "undated") << line;
      ++kept;
    }
  }
  for (const char* repo : {"ci/a", "ci/b", "ci/c"}) {
    std::set<std::string> left;
    for (const std::string& t : seed_.tags(repo)) left.insert(t);
    std::set<std::string> lost;
    for (const char* t : {"t1", "t2", "t3", "t4", "undated"}) {
      // undated was pushed to ci/c alone. Its absence from ci/a and ci/b is therefore not a loss,
      // and without this condition it would be counted as one.
      if (!left.count(t) && (std::string(repo) == "ci/c" || std::string(t) != "undated")) {
        lost.insert(t);
      }
    }
    // The records are compared with what the registry itself no longer lists, so a deletion that
    // was reported but not done, or done but not reported, fails here.
    EXPECT_EQ(deleted[repo], lost) << repo;
    EXPECT_EQ(lost, (std::set<std::string>{"t1", "t2"})) << repo;
  }
  // t3 and t4 exist in all three repositories, but --tag did not choose them, so they get no
  // record and do not count as kept.
  EXPECT_EQ(kept, 1u);
  // The byte count depends on how the images are stored, so it is checked to be positive and then
  // removed, which lets the rest be compared exactly.
  EXPECT_GT(summary.value("bytes_to_free", 0), 0) << summary;
  summary.erase("bytes_to_free");
  EXPECT_EQ(summary, (json{{"repositories", 3}, {"deleted", 6}, {"kept", 1}, {"failed", 0}}));
}

// Several repositories take their turns at once: r1's DELETE is answered only
// once r2's has arrived, so both are in flight together; each line comes as
// its DELETE is answered, and a refused listing is said when it is refused.
TEST(RegistryWideFaults, SeveralRepositoriesDeleteAtOnceEachLineAsItIsAnswered) {
  // The handler runs on several server threads at once; this mutex guards r2_deleting and order.
  std::mutex mutex;
  std::condition_variable arrived;
  bool r2_deleting = false;
  std::vector<std::string> order;
  FakeRegistry fake([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/_catalog") {
      res.set_content(R"({"repositories":["r1","r2","r3","r4"]})", "application/json");
      return;
    }
    std::string repo = req.path.substr(4, req.path.find('/', 4) - 4);
    {
      // The inner block releases the lock before any branch answers or waits, and the DELETE
      // branch below can then take the same mutex again.
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(req.method + " " + req.path);
    }
    if (req.path.ends_with("/tags/list")) {
      // A 500 without a body, which is why the line expected for r4 ends in "500 " with nothing
      // after the space.
      if (repo == "r4") {
        res.status = 500;
        return;
      }
      // --tag 'a' chooses nothing in r3.
      res.set_content(json{{"name", repo}, {"tags", {repo == "r3" ? "b" : "a"}}}.dump(),
                      "application/json");
      return;
    }
    if (req.method == "DELETE") {
      std::unique_lock<std::mutex> lock(mutex);
      if (repo == "r2") {
        r2_deleting = true;
        arrived.notify_all();
      }
      if (repo == "r1") {
        // wait_for gives up the mutex while it waits, so r2's handler can set the flag, and the
        // predicate covers r2 having come first. The ten seconds keep a client that deletes one
        // repository at a time from hanging the test.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return r2_deleting; });
        lock.unlock();
        // The lock is dropped before the sleep so that other requests can go on. The 300 ms give
        // the client time to read r2's answer and print its line before r1 is answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // answered after r2's
      }
      res.status = 202;
      return;
    }
    res.set_header("Docker-Content-Digest", "sha256:" + std::string(64, repo.back()));
  });
  regops::setup_logging("CRITICAL", std::nullopt);
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  regops::ClearOptions options{.repositories = {"r?"}, .rules = regops::TagRules{{"a"}, {}, {}}};
  ::testing::internal::CaptureStdout();
  int status = regops::clear_images({fake.url(), &creds, "", &http},
                                    {nullptr, nullptr, nullptr, nullptr}, options);
  std::string out = hide_sizes(::testing::internal::GetCapturedStdout());
  regops::setup_logging("INFO", std::nullopt);
  EXPECT_EQ(status, 1);
  std::vector<std::string> lines = split_lines(out);
  ASSERT_FALSE(lines.empty());
  // The one failure is r4's refused listing, not a deletion. r3 still counts among the four
  // repositories although nothing was chosen there.
  EXPECT_EQ(lines.back(), "Summary: 2 deleted, 0 kept, 1 failed in 4 repositories; up to … to free");
  // Gives the index of a line, or lines.size() when it is missing, so a comparison with the size
  // below is a test that the line exists.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  ASSERT_LT(at("Successfully deleted r1:a"), static_cast<long>(lines.size())) << out;
  ASSERT_LT(at("Successfully deleted r2:a"), static_cast<long>(lines.size())) << out;
  EXPECT_LT(at("Successfully deleted r2:a"), at("Successfully deleted r1:a"))
      << "r2's DELETE was answered first, and its line came then\n" << out;
  EXPECT_LT(at("Failed to list r4: 500 "), static_cast<long>(lines.size())) << out;
  EXPECT_EQ(out.find("Cannot read the referrers"), std::string::npos)
      << "the registry answers no referrers question: one turn's probe is every turn's\n" << out;
  EXPECT_LT(at("Successfully deleted r1:a"), at("Frees up to … in r1 at the next garbage collection"))
      << out;
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(r2_deleting);
    // The one request for r3 is its tag listing; no manifest is looked up for a tag that the rules
    // leave out.
    EXPECT_EQ(std::count_if(order.begin(), order.end(),
                            [](const std::string& r) { return r.find("/v2/r3/") != std::string::npos; }),
              1)
        << "a repository where --tag chooses nothing costs one listing";
  }
}

}  // namespace
}  // namespace regops_test

namespace regops_test {
namespace {

// How many connections the DEBUG log says the run opened to `url`.
size_t connections_logged(const std::string& logged, const std::string& url) {
  // Adds up the numbers over all matching lines, so logged counts of 1 and 2 give 3. The colon and
  // space that end the mark keep a URL whose port merely starts with the same digits from
  // matching, and stoul stops at the first character after the number.
  size_t connections = 0;
  const std::string mark = "Connections opened to " + url + ": ";
  for (const std::string& line : split_lines(logged)) {
    if (size_t at = line.find(mark); at != std::string::npos) {
      connections += std::stoul(line.substr(at + mark.size()));
    }
  }
  return connections;
}

// A dry run over many repositories goes over HTTP/2, its requests sharing a
// few connections that last the whole run, not one each per repository.
TEST(RegistryWideConnections, ADryRunOverManyRepositoriesSharesAFewHttp2Connections) {
  constexpr int kRepositories = 300;
  Scratch scratch;
  RegistryServer server(scratch.path(), {.password = kPassword});
  Seeder seed(server.url(), server.ca_file(), {"corvane", kPassword});
  for (int i = 0; i < kRepositories; ++i) {
    // The differing text gives every repository an image of its own, and the zero-padded index
    // makes names from many/r-000 to many/r-299.
    seed.push_image(fmt::format("many/r-{:03}", i), "t", fmt::format("image {}", i));
  }
  VaultStandin vault(scratch, default_vault_config());
  RunOptions options = regops_options(vault.addr());
  options.env["REGOPS_REGISTRY_URL"] = server.url();
  options.env["SSL_CERT_FILE"] = server.ca_file();
  options.timeout = std::chrono::seconds(240);
  const std::string log = scratch.file("run.log");
  RunResult r = run_regops(scratch,
                           {"-a", "clear-images", "--repository", "many/*", "--tag", "*",
                            "--dry-run", "-L", "DEBUG", "-F", log},
                           options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hide_sizes(r.out).ends_with(
      fmt::format("Summary: {} would be deleted, 0 kept in {} repositories; up to … to free\n",
                  kRepositories, kRepositories)))
      << r.out;
  std::string logged = read_file(log);
  // This line and the connection counts are read from the log file, so the run needs both -L DEBUG
  // and -F.
  EXPECT_NE(logged.find(server.url() + " speaks HTTP/2"), std::string::npos) << logged;
  size_t connections = connections_logged(logged, server.url());
  // The lower bound guards the upper one: if the log line changed its wording the count would be
  // 0, and "at most 4" would pass without having measured anything.
  EXPECT_GE(connections, 1u) << logged;
  EXPECT_LE(connections, 4u) << "for " << kRepositories << " repositories";
}

// A clean-up of one repository, with no reading ahead, keeps its one
// connection through every phase: the listing sent alone, the sweep, the
// check, the DELETEs and the last listing (a registry far away is shaken
// hands with once, not again for the first batch).
TEST(RegistryWideConnections, OneRepositorysPhasesShareTheirConnection) {
  Scratch scratch;
  RegistryServer server(scratch.path(), {.password = kPassword});
  Seeder seed(server.url(), server.ca_file(), {"corvane", kPassword});
  // Ten images are pushed and t[0-4] chooses five, so the repository is not empty afterwards and
  // the last listing has something to show.
  for (int i = 0; i < 10; ++i) seed.push_image("app", fmt::format("t{}", i), fmt::format("image {}", i));
  VaultStandin vault(scratch, default_vault_config());
  RunOptions options = regops_options(vault.addr());
  options.env["REGOPS_REGISTRY_URL"] = server.url();
  options.env["SSL_CERT_FILE"] = server.ca_file();
  const std::string log = scratch.file("run.log");
  RunResult r = run_regops(scratch,
                           {"-a", "clear-images", "--repository", "app", "--tag", "t[0-4]",
                            "-L", "DEBUG", "-F", log},
                           options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string logged = read_file(log);
  // Shows that the run got as far as the DELETEs; a run that stopped early could also have used a
  // single connection.
  EXPECT_NE(logged.find("Successfully deleted app:t4"), std::string::npos) << logged;
  size_t connections = connections_logged(logged, server.url());
  // Exactly one: 0 would mean that no connection line was found in the log, and 2 that some phase
  // did not reuse the first connection.
  EXPECT_EQ(connections, 1u) << "a phase opened connections of its own\n" << logged;
}

}  // namespace
}  // namespace regops_test
