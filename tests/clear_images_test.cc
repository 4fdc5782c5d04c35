// The clear-images action against a real registry, with scripted dialogs or
// by the rules: the chosen tags go in the chosen order, every manifest kind
// resolves to the digest that deletes it, and each way a registry refuses or
// fails stops the run with words an operator can act on.
#include "cleanup/clear_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cleanup/outcome.h"
#include "common/logging.h"
#include "term/output.h"
#include "support/clear_images.h"
#include "support/deletion.h"
#include "support/registry.h"
#include "support/regops.h"
#include "support/scripted_dialogs.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;

// Each test seeds a registry, runs the action and compares both what was printed and which tags
// are left. In the dialog runs a ScriptedDialogs holds the answers for the repository and the
// tags, and its `shown` list records what was offered, so a test can also prove that a dialog
// never came up. Runs by the rules pass null dialogs and capture stdout themselves. The JSON and
// stderr switches outlive a single call, so the tests that set them put them back before their
// assertions.
TEST_F(ClearImages, CheckedTagsAreDeletedInTheDialogsOrder) {
  seed_tags("team/app", {"a", "b", "c", "d"});
  seed_tags("plain", {"1.0"});
  ScriptedDialogs script{"team/app", Tags{"c", "a", "b"}};
  EXPECT_EQ(clear(script),
            "Successfully deleted team/app:c\nSuccessfully deleted team/app:a\n"
            "Successfully deleted team/app:b\n" + space_lines("team/app"));
  EXPECT_EQ(seed_.tags("team/app"), Tags{"d"});

  ASSERT_EQ(script.shown.size(), 2u);
  EXPECT_EQ(script.shown[0].title, "Select one service");
  EXPECT_EQ(script.shown[0].text, "Choose a service:");
  EXPECT_EQ(script.shown[0].choices,
            (regops::ChoiceList{{"__ALL__", "[Select ALL]"}, {"plain", "plain"},
                                {"team/app", "team/app"}}));
  EXPECT_EQ(script.shown[1].title, "Select Services");
  EXPECT_EQ(script.shown[1].text, "Choose one or more services:");
  EXPECT_EQ(script.shown[1].choices.size(), 5u);
}

// A wrong password in Vault: the refusal says which secret to look at, in a
// run by the rules (each repository's failure) and through the catalog.
TEST_F(ClearImages, ARefusedPasswordNamesTheSecretItCameFrom) {
  seed_tags("plain", {"x1"});
  // The third member says where the password was read from; the error text is expected to repeat
  // it.
  regops::Credentials wrong{"corvane", "not-the-password",
                            "the secret secret/docker/registry, field value"};
  // Only this copy of the registry points at the wrong credentials. The fixture keeps its own,
  // which the check of the remaining tags at the end relies on. `wrong` has to outlive the copy,
  // which holds just its address.
  regops::Registry with_wrong = registry();
  with_wrong.credentials = &wrong;
  const std::string hint =
      " (the password is the secret secret/docker/registry, field value, for user corvane)";
  ::testing::internal::CaptureStdout();
  // With rules in place of dialogs, a repository that cannot be listed is printed as a failure and
  // turns the status to 1; nothing is thrown.
  int status = regops::clear_images(
      with_wrong, {nullptr, nullptr, nullptr, nullptr},
      {.repositories = {"plain"}, .rules = regops::TagRules{{"*"}, {}, {}}});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Failed to list plain: 401 "), std::string::npos) << out;
  // The added newline proves that the hint ends the line.
  EXPECT_NE(out.find(hint + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not-the-password"), std::string::npos);

  ScriptedDialogs script{"plain", Tags{"x1"}};
  try {
    // With dialogs the catalog is needed first. Without it there is nothing to offer, so here the
    // refusal is thrown instead of printed.
    regops::clear_images(with_wrong, script.dialogs());
    ADD_FAILURE() << "the catalog was refused";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(hint)) << e.what();
  }
  EXPECT_EQ(seed_.tags("plain"), Tags{"x1"});
}

// A registry that does not answer: the repository it could not list is a
// failed record in JSON and counts in the summary, in a dry run too.
TEST(ClearImagesUnreachable, TheRepositoryNotListedIsAFailureInEveryFormat) {
  // Logging is set again at the end of the test, since later tests in the same process would
  // inherit this level.
  regops::setup_logging("CRITICAL", std::nullopt);
  regops::Credentials creds{"corvane", "pw"};
  regops::HttpClient http;
  http.request_bound_s = 2;
  // The port is a free one with no server behind it, so the request fails without any registry
  // being started.
  regops::Registry nowhere{"http://127.0.0.1:" + std::to_string(free_port()), &creds, "", &http};
  for (bool dry_run : {false, true}) {
    // The two switches go together: records on stdout, the operator's lines on stderr. With only
    // the first, ordinary lines would mix with the records and the parsing below would fail.
    regops::report_as_json(true);
    regops::lines_to_stderr(true);
    ::testing::internal::CaptureStdout();
    int status = regops::clear_images(
        nowhere, {nullptr, nullptr, nullptr, nullptr},
        {.dry_run = dry_run, .repositories = {"ci/old"}, .rules = regops::TagRules{{"*"}, {}, {}}});
    std::string out = ::testing::internal::GetCapturedStdout();
    // Reset before the checks, because a failing ASSERT leaves the test at once and would carry
    // JSON mode into the next one.
    regops::report_as_json(false);
    regops::lines_to_stderr(false);
    EXPECT_EQ(status, 1);
    std::vector<std::string> lines = split_lines(out);
    // One record for the repository and one for the summary. Fatal, since both are indexed below.
    ASSERT_EQ(lines.size(), 2u) << out;
    nlohmann::json failed = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(failed["repository"], "ci/old");
    EXPECT_EQ(failed["action"], "failed");
    EXPECT_FALSE(failed["reason"].get<std::string>().empty());
    EXPECT_EQ(nlohmann::json::parse(lines[1])["summary"]["failed"], 1) << out;
  }
  regops::setup_logging("INFO", std::nullopt);
}

// A cron line tried with -n: the dry run stops where the real run would, and
// says so, in text and JSON; with --yes both go on.
TEST_F(ClearImages, TheDryRunSaysWhatTheRealRunNeedsYesFor) {
  // Both tags point at one manifest, and deletion goes by digest. The rule build-* chooses only
  // build-01, yet deleting it would take v1.0 along, which is what calls for --yes.
  Manifest old = seed_.push_image("ci/app", "build-01", "old");
  seed_.retag("ci/app", "v1.0", old);
  // Runs the action with one combination of the switches and returns status and output. The
  // switches are put back before returning, so the calls do not influence each other.
  auto run = [&](bool dry_run, bool yes, bool json) {
    regops::report_as_json(json);
    regops::lines_to_stderr(json);
    ::testing::internal::CaptureStdout();
    int status = regops::clear_images(
        registry(), {nullptr, nullptr, nullptr, nullptr},
        {.dry_run = dry_run, .repositories = {"ci/app"}, .rules = regops::TagRules{{"build-*"}, {}, {}},
         .yes = yes});
    std::string out = ::testing::internal::GetCapturedStdout();
    regops::report_as_json(false);
    regops::lines_to_stderr(false);
    return std::make_pair(status, out);
  };
  const std::string needs = "The real run needs --yes: tags not chosen would be deleted too\n";
  auto [real_status, real_out] = run(false, false, false);
  auto [dry_status, dry_out] = run(true, false, false);
  EXPECT_EQ(real_status, 1) << real_out;
  // The dry run has to fail like the real one; otherwise a cron line tried with -n would look fine
  // and then stop at night.
  EXPECT_EQ(dry_status, real_status) << dry_out;
  EXPECT_NE(dry_out.find("Would also delete ci/app:v1.0 "), std::string::npos) << dry_out;
  EXPECT_NE(dry_out.find(needs), std::string::npos) << dry_out;
  auto [json_status, records] = run(true, false, true);
  EXPECT_EQ(json_status, 1);
  // The summary is the last record, hence back().
  EXPECT_EQ(nlohmann::json::parse(split_lines(records).back())["summary"]["needs_yes"], true)
      << records;

  // Still a dry run: --yes without it would really delete, and the count of two tags below would
  // no longer hold.
  auto [yes_status, yes_out] = run(true, true, false);
  EXPECT_EQ(yes_status, 0) << yes_out;
  EXPECT_EQ(yes_out.find("needs --yes"), std::string::npos) << yes_out;
  auto [yes_json_status, yes_records] = run(true, true, true);
  // When consent is not needed the key is left out, not set to false.
  EXPECT_FALSE(nlohmann::json::parse(split_lines(yes_records).back())["summary"].contains("needs_yes"));
  EXPECT_EQ(seed_.tags("ci/app").size(), 2u) << "dry runs and a run stopped for --yes delete nothing";

  // A tag the plan keeps is one the dry run "would keep", as for a rule.
  regops::ClearOptions keep{.dry_run = true, .repositories = {"ci/app"},
                            .rules = regops::TagRules{{"build-*"}, {"v1.0"}, {}}};
  ::testing::internal::CaptureStdout();
  // Now v1.0 is protected by a rule. Since build-01 shares its image, the chosen tag has to stay
  // as well; nothing else would go along, so no consent is needed and the status is 0.
  EXPECT_EQ(regops::clear_images(registry(), {nullptr, nullptr, nullptr, nullptr}, keep), 0);
  std::string kept = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(kept.find("Would keep ci/app:build-01: ci/app:v1.0 shares its image\n"),
            std::string::npos)
      << kept;
  EXPECT_EQ(kept.find("Kept "), std::string::npos) << kept;
}

TEST_F(ClearImages, AllMarkerDeletesEveryTagInTheRegistrysOrder) {
  seed_tags("plain", {"x1", "x2", "x3"});
  // The marker is combined with a single tag to show that it wins: all three tags go, in the order
  // of the list and not with x2 first.
  ScriptedDialogs script{"plain", Tags{"x2", "__ALL__"}};
  std::string printed = clear(script);
  ASSERT_EQ(script.shown.size(), 2u);
  std::string expected;  // the tags as the registry listed them to the dialog
  // Starts at 1 because entry 0 is the [Select ALL] marker.
  for (size_t i = 1; i < script.shown[1].choices.size(); ++i) {
    expected += "Successfully deleted plain:" + script.shown[1].choices[i].first + "\n";
  }
  // Three tags and the marker.
  EXPECT_EQ(script.shown[1].choices.size(), 4u);
  EXPECT_EQ(printed, expected + space_lines("plain"));
  EXPECT_TRUE(seed_.tags("plain").empty());
}

TEST_F(ClearImages, CancelOrNothingCheckedDeletesNothing) {
  seed_tags("plain", {"keep"});
  // A cancelled dialog (nullopt) and one confirmed without a choice have to end alike, with
  // nothing deleted. In the first two rows a tag answer is ready, so going on after an unusable
  // repository answer would delete "keep".
  const std::pair<std::optional<std::string>, std::optional<Tags>> cases[] = {
      {std::nullopt, Tags{"keep"}},      // repository dialog cancelled
      {std::string(""), Tags{"keep"}},   // an empty value
      {"plain", std::nullopt},           // tag dialog cancelled
      {"plain", Tags{}},                 // confirmed with nothing checked
  };
  for (const auto& [repo, tags] : cases) {
    ScriptedDialogs script{repo, tags};
    EXPECT_EQ(clear(script), "Canceled\n");
  }
  EXPECT_EQ(seed_.tags("plain"), Tags{"keep"});
}

TEST_F(ClearImages, AllMarkerAsTheRepositoryAsksForOne) {
  seed_tags("plain", {"keep"});
  // The repository dialog offers the marker, but it is not a valid answer there. The tag answer is
  // supplied only to show that it is not used: one dialog is shown and the tag remains.
  ScriptedDialogs script{"__ALL__", Tags{"keep"}};
  EXPECT_EQ(clear(script), "Select a single repository\n");
  EXPECT_EQ(script.shown.size(), 1u);
  EXPECT_EQ(seed_.tags("plain"), Tags{"keep"});
}

TEST_F(ClearImages, ThreeHundredOfAThousandGoInTheChosenOrderAndTheRestStay) {
  seed_.push_variants("bulk", "t", 1000);
  Tags chosen;  // every third tag, from the end: not the registry's order
  // Counts down from t999 in steps of three. The 300th value is 999 - 299 * 3 = 102, so the index
  // never gets below zero.
  for (int i = 999; chosen.size() < 300; i -= 3) chosen.push_back(fmt::format("t{}", i));
  ScriptedDialogs script{"bulk", chosen};
  std::string expected;
  for (const std::string& t : chosen) expected += "Successfully deleted bulk:" + t + "\n";
  EXPECT_EQ(clear(script), expected + space_lines("bulk"));
  Tags left = seed_.tags("bulk");
  // 1000 - 300. Had any variants shared a manifest, deleting one would have taken unchosen tags
  // along and the count would be lower.
  EXPECT_EQ(left.size(), 700u);
  for (const std::string& t : chosen) {
    EXPECT_EQ(std::count(left.begin(), left.end(), t), 0) << t;
  }
}

TEST_F(ClearImages, NullTagsMeansNoTagsForImage) {
  seed_tags("plain", {"only"});
  ScriptedDialogs all_gone{"plain", Tags{"only"}};
  // Empties the repository first. The registry still lists its name afterwards, but has no tags
  // for it, which is the state the second run meets.
  clear(all_gone);
  ScriptedDialogs script{"plain", Tags{"only"}};
  EXPECT_EQ(clear(script), "No tags for image\n");
  EXPECT_EQ(script.shown.size(), 1u) << "no tag dialog";
}

TEST_F(ClearImages, EveryManifestKindResolvesToTheDigestThatDeletesIt) {
  // The digest is kept for the comparison with the log below.
  Manifest schema2 = seed_.push_image("kinds", "schema2", "s2");
  seed_.push_image("kinds", "oci", "oci", true);
  // The children get tags of their own, which are not chosen. They have to survive, since deleting
  // a list removes the list and not the images it names.
  seed_.push_list("kinds", "list", seed_.push_image("kinds", "list-child", "lc"));
  seed_.push_list("kinds", "index", seed_.push_image("kinds", "index-child", "ic", true),
                  true);
  ScriptedDialogs script{"kinds", Tags{"schema2", "oci", "list", "index"}};
  EXPECT_EQ(clear(script),
            "Successfully deleted kinds:schema2\nSuccessfully deleted kinds:oci\n"
            "Successfully deleted kinds:list\nSuccessfully deleted kinds:index\n" + space_lines("kinds"));
  EXPECT_THAT(seed_.tags("kinds"), ::testing::UnorderedElementsAre("index-child", "list-child"));
  // Looks for the line anywhere in the log, as other lines may stand around it.
  bool logged = false;
  for (const std::string& line : log()) {
    logged |= line.ends_with("| Digest for kinds:schema2 is " + schema2.digest);
  }
  EXPECT_TRUE(logged);
}

TEST_F(ClearImages, DebugLinesOfOneDeletion) {
  Manifest m = seed_.push_image("team/app", "v1", "v1");
  ScriptedDialogs script{"team/app", Tags{"v1"}};
  clear(script);
  std::vector<std::string> messages;
  // Keeps what follows the last " | ", so the time, level and source position in front do not
  // matter; 3 is the length of that separator.
  for (const std::string& line : log()) messages.push_back(line.substr(line.rfind(" | ") + 3));
  const std::string manifest = server_.url() + "/v2/team/app/manifests/";
  // The order matters as much as the words. The shared tags are checked before anything is
  // deleted, the tag is then resolved to its digest, and the DELETE names the digest, not the tag.
  // The note's last character, its newline, is cut off because a log line is stored without it.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Not using the referrers API: the registry answered 404",
                          "Checked 1 tag of team/app: 1 chosen, 0 going along, 0 unchecked, 0 indexes",
                          "Fetching manifest for team/app:v1",
                          "Manifest URL: " + manifest + "v1",
                          "Digest for team/app:v1 is " + m.digest,
                          "Deleting manifest at " + manifest + m.digest,
                          "Delete response: 202 ",
                          "Successfully deleted team/app:v1",
                          "Frees up to 545 B in team/app at the next garbage collection",
                          kSpaceNote.substr(0, kSpaceNote.size() - 1)}));
}

TEST_F(ClearImages, EveryRepositoryOfALongCatalogIsOffered) {
  // The zero-padded numbers make the order by name equal to the order by number, so repo104 has to
  // be the last choice.
  for (int i = 0; i < 105; ++i) seed_.push_image(fmt::format("repo{:03}", i), "t", "r");
  ScriptedDialogs script{std::nullopt, std::nullopt};
  size_t before = http_.requests_sent();
  clear(script);
  // The difference is taken so that requests sent earlier do not count. Cancelling the first
  // dialog leaves the catalog as the only thing asked for.
  EXPECT_EQ(http_.requests_sent() - before, 1u) << "one page of up to 1000 names";
  ASSERT_EQ(script.shown.size(), 1u);
  // 105 repositories and the marker.
  EXPECT_EQ(script.shown[0].choices.size(), 106u);
  EXPECT_EQ(script.shown[0].choices.back().first, "repo104");
}

TEST_F(ClearImages, RefusedCredentialsStopWithTheRegistrysWords) {
  // Nothing is seeded here: the refusal comes with the catalog, before the repository's name would
  // matter.
  creds_.password = "wrong";
  ScriptedDialogs script{"plain", Tags{"x"}};
  try {
    clear(script);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // Compared in full: this message ends with the registry's own words and names no secret.
    EXPECT_STREQ(e.what(),
                 "Registry refused the catalog request: 401 UNAUTHORIZED authentication "
                 "required");
  }
  EXPECT_TRUE(script.shown.empty());
}

TEST_F(ClearImages, StoppedRegistryOrUntrustedCertificateStops) {
  regops::Registry untrusted = registry();
  // This authority did not sign the server's certificate, so the connection is refused although
  // the server is running.
  untrusted.ca_file = scratch_.file("rogue-ca.crt");
  ScriptedDialogs script{"plain", Tags{"x"}};
  EXPECT_THROW(regops::clear_images(untrusted, script.dialogs()), std::runtime_error);
  // Stopped only now. Earlier, the first check would pass because of the missing server and say
  // nothing about the certificate.
  server_.stop();
  try {
    clear(script);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Request to the registry failed"),
              std::string::npos);
  }
}

TEST(ClearImagesDeletesDisabled, EveryTagGetsItsFailureLine) {
  Scratch scratch;
  // Needs a server of its own, since deletion is switched off when the registry starts.
  RegistryServer server(scratch.path(), {.deletes = false, .password = kPassword});
  regops::Credentials creds{"corvane", kPassword};
  Seeder seed(server.url(), server.ca_file(), creds);
  seed.push_image("plain", "a", "a");
  seed.push_image("plain", "b", "b");
  regops::HttpClient http;
  ScriptedDialogs script{"plain", Tags{"a", "b"}};
  ::testing::internal::CaptureStdout();
  regops::clear_images({server.url(), &creds, server.ca_file(), &http}, script.dialogs());
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string body =
      R"({"errors":[{"code":"UNSUPPORTED","message":"The operation is unsupported."}]})";
  // The second tag is still tried after the first is refused. The comparison is exact, so it also
  // shows that no line about freed space follows when nothing was deleted.
  EXPECT_EQ(out, "Failed to delete plain:a: 405 " + body + "\nFailed to delete plain:b: 405 " +
                     body + "\n");
}

}  // namespace
}  // namespace regops_test
