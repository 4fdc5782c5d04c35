// clear-images driven for real: the regops binary in tmux, with newt dialogs,
// a real registry and the Vault stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/registry.h"
#include "support/regops.h"
#include "support/tmux.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Tags = std::vector<std::string>;

// Each test runs the real binary in a tmux pane, waits for a text on the screen before sending the
// next keys, and at the end checks the exit status, the screen and the tags left in the registry.
// The wait matters: keys sent too early could reach a window that is not up yet. The fixture
// starts a registry holding team/app with three tags and a Vault with the credentials, and passes
// their addresses on in the environment. Waits that later steps depend on are fatal, so a stuck
// dialog ends the test there.
class ClearImagesTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"a", "b", "c"}) seed_.push_image("team/app", t, t);
    env_["REGOPS_REGISTRY_URL"] = server_.url();
    env_["SSL_CERT_FILE"] = server_.ca_file();
  }
  // `extra` after "-a clear-images": "--max-in-flight 1" makes a long phase
  // outlast the window's quiet start however fast the machine.
  std::unique_ptr<Tmux> start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{REGOPS_BIN, "-a", "clear-images"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto term = std::make_unique<Tmux>(scratch_, argv, env_);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks can only be used in functions that
    // return void.
    EXPECT_TRUE(term->wait_for("Select one service")) << term->screen();
    return term;
  }

  // The order of these members matters, as they are built from top to bottom: server and Vault
  // work in the scratch directory, the seeder needs the running server, and the environment needs
  // Vault's address. They are destroyed in reverse, so the directory goes last.
  Scratch scratch_;
  RegistryServer server_{scratch_.path(), {.password = kPassword}};
  Seeder seed_{server_.url(), server_.ca_file(), {"corvane", kPassword}};
  VaultStandin vault_{scratch_, default_vault_config()};
  EnvChanges env_ = regops_env(vault_.addr());
};

// The labels of the checkbox entries on the screen, top to bottom.
Tags checkbox_labels(const std::string& screen) {
  Tags labels;
  for (const std::string& line : split_lines(screen)) {
    size_t box = line.find("[ ] ");
    // A checked entry counts as well. Both marks are four characters long, so the label starts at
    // box + 4 either way.
    if (box == std::string::npos) box = line.find("[*] ");
    if (box == std::string::npos) continue;
    std::string rest = line.substr(box + 4);
    // A label ends at its first space. The marker entry therefore comes back as "[Select", and it
    // takes index 0 in the lists the tests use.
    labels.push_back(rest.substr(0, rest.find(' ')));
  }
  return labels;
}

bool terminal_is_sane(const std::string& screen) {
  // Searches for the settings as stty prints them, where a leading minus means off. The space in
  // front of icanon and around echo keeps "-icanon", "-echo" and longer names such as "echoe" from
  // matching.
  return screen.find(" icanon") != std::string::npos &&
         screen.find(" echo ") != std::string::npos &&
         screen.find("-icanon") == std::string::npos;
}

TEST_F(ClearImagesTerminal, PickARepositoryAndTagsAndSeeThemDeleted) {
  auto term = start();
  EXPECT_NE(term->screen().find("Choose a service:"), std::string::npos);
  term->keys({"Down", "Enter"});  // [Select ALL], then team/app
  ASSERT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  EXPECT_NE(term->screen().find("Select Services"), std::string::npos);
  Tags shown = checkbox_labels(term->screen());  // the registry's order
  // The marker and three tags. Fatal, since indexes up to 3 are used below.
  ASSERT_EQ(shown.size(), 4u) << term->screen();
  // Space checks an entry and moves to the next: check the first and third
  // tags, then Tab to OK.
  term->keys({"Down", "Space", "Down", "Space", "Tab", "Enter"});
  EXPECT_EQ(term->wait_exit(), 0) << term->screen();
  std::string screen = term->screen();
  // Down reaches shown[1]; Space checks it and moves to shown[2]; Down goes on to shown[3], which
  // the second Space checks. So shown[2] is the one that stays.
  EXPECT_NE(screen.find("Successfully deleted team/app:" + shown[1] +
                        "\nSuccessfully deleted team/app:" + shown[3] + "\n"),
            std::string::npos)
      << screen;
  EXPECT_TRUE(terminal_is_sane(screen)) << screen;
  // The log shares the screen with the dialogs' result, so its INFO lines have to be visible once
  // the window is gone.
  EXPECT_NE(screen.find("| INFO | app.cc:"), std::string::npos);
  EXPECT_EQ(screen.find("| DEBUG |"), std::string::npos) << "DEBUG shows only with -L DEBUG";
  EXPECT_EQ(seed_.tags("team/app"), Tags{shown[2]});
}

TEST_F(ClearImagesTerminal, CancelButtonAndEscapeCancel) {
  auto term = start();
  // The focus goes from the list to OK and then to Cancel.
  term->keys({"Tab", "Tab", "Enter"});  // the Cancel button
  // Cancelling is a choice and not a failure, hence status 0.
  EXPECT_EQ(term->wait_exit(), 0);
  EXPECT_NE(term->screen().find("Canceled"), std::string::npos) << term->screen();

  auto again = std::make_unique<Tmux>(scratch_, std::vector<std::string>{REGOPS_BIN, "-a",
                                                                         "clear-images"},
                                      env_);
  ASSERT_TRUE(again->wait_for("Select one service"));
  again->keys({"Down", "Enter"});
  ASSERT_TRUE(again->wait_for("Choose one or more services:"));
  // A tag is already checked when Escape comes; the check must not count.
  again->keys({"Down", "Space", "Escape"});
  EXPECT_EQ(again->wait_exit(), 0);
  EXPECT_NE(again->screen().find("Canceled"), std::string::npos) << again->screen();
  EXPECT_EQ(seed_.tags("team/app").size(), 3u);
}

// Picks v1 of "pair", where latest shares its manifest, and waits for the
// dialog that names latest.
std::unique_ptr<Tmux> pick_v1_of_pair(const Scratch& scratch, const EnvChanges& env) {
  auto term = std::make_unique<Tmux>(
      scratch, std::vector<std::string>{REGOPS_BIN, "-a", "clear-images"}, env);
  EXPECT_TRUE(term->wait_for("Select one service")) << term->screen();
  term->keys({"Down", "Enter"});  // pair comes before team/app
  EXPECT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  Tags shown = checkbox_labels(term->screen());
  // The marker, v1 and latest.
  EXPECT_EQ(shown.size(), 3u) << term->screen();
  std::vector<std::string> keys;
  // Presses Down once for each entry above v1, so the order in which the registry lists the two
  // tags does not matter. With v1 at index 2, that is two presses.
  for (size_t i = 0; i < shown.size() && shown[i] != "v1"; ++i) keys.push_back("Down");
  keys.insert(keys.end(), {"Space", "Tab", "Enter"});
  term->keys(keys);
  // This third dialog appears because deleting v1's manifest would remove latest too.
  EXPECT_TRUE(term->wait_for("Tags deleted with them")) << term->screen();
  std::string screen = term->screen();
  EXPECT_NE(screen.find("These tags point at the same images and are deleted too:"),
            std::string::npos);
  EXPECT_NE(screen.find("latest (same image as v1)"), std::string::npos) << screen;
  return term;
}

TEST_F(ClearImagesTerminal, TagsThatGoAlongAreConfirmedOrCancelled) {
  seed_.retag("pair", "latest", seed_.push_image("pair", "v1", "pair"));
  auto cancel = pick_v1_of_pair(scratch_, env_);
  cancel->keys({"Escape"});
  EXPECT_EQ(cancel->wait_exit(), 0);
  EXPECT_NE(cancel->screen().find("Canceled"), std::string::npos) << cancel->screen();
  // Escape at the third dialog has to leave both tags. The second half depends on it, as it starts
  // again from the same repository.
  EXPECT_EQ(seed_.tags("pair").size(), 2u);

  auto confirm = pick_v1_of_pair(scratch_, env_);
  confirm->keys({"Enter"});
  EXPECT_EQ(confirm->wait_exit(), 0);
  EXPECT_NE(confirm->screen().find("Successfully deleted pair:v1\n"), std::string::npos)
      << confirm->screen();
  // Only v1 was chosen, but the tags share one manifest, so its deletion removes both.
  EXPECT_TRUE(seed_.tags("pair").empty());
}

TEST_F(ClearImagesTerminal, TheUntagButtonRemovesOnlyTheChosenTag) {
  Manifest image = seed_.push_image("pair", "v1", "pair");
  seed_.retag("pair", "latest", image);
  auto term = pick_v1_of_pair(scratch_, env_);
  EXPECT_THAT(term->screen(), ::testing::HasSubstr("Untag")) << "the third button";
  term->keys({"Tab", "Tab", "Enter"});  // from the list past OK to Untag
  EXPECT_EQ(term->wait_exit(), 0) << term->screen();
  EXPECT_THAT(term->screen(), ::testing::HasSubstr("Untagged pair:v1\n"));
  // Unlike a deletion, untagging leaves the manifest in place, so latest still has its image.
  EXPECT_EQ(seed_.tags("pair"), Tags{"latest"});
}

TEST_F(ClearImagesTerminal, EscapeDuringALongCheckCancelsBeforeAnyDelete) {
  // Enough tags, checked with one request at a time, for the Escape to arrive while the check is
  // still running.
  seed_.push_variants("many", "t", 800);
  auto term = start({"--max-in-flight", "1"});
  term->keys({"Down", "Enter"});  // many comes before team/app
  ASSERT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  term->keys({"Space", "Tab", "Enter"});  // [Select ALL]
  ASSERT_TRUE(term->wait_for("Checking 800 tags of many")) << term->screen();
  term->keys({"Escape"});
  EXPECT_EQ(term->wait_exit(), 0);
  EXPECT_NE(term->screen().find("Canceled"), std::string::npos) << term->screen();
  EXPECT_TRUE(terminal_is_sane(term->screen())) << term->screen();
  // The check only reads, so cancelling during it has to leave all 800 tags.
  EXPECT_EQ(seed_.tags("many").size(), 800u);
}

TEST_F(ClearImagesTerminal, TheWindowStaysThroughTheDeletionsAndEscapeStopsThemReported) {
  seed_.push_variants("many", "t", 400);
  auto term = start({"--max-in-flight", "1"});
  term->keys({"Down", "Enter"});
  ASSERT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  // The marker has the focus when the dialog opens, so Space checks it without a Down.
  term->keys({"Space", "Tab", "Enter"});
  // The wait is long because the check of all 400 tags comes first, also one request at a time.
  ASSERT_TRUE(term->wait_for("Deleting 400 tags of many", std::chrono::seconds(60)))
      << term->screen();
  term->keys({"Escape"});
  EXPECT_EQ(term->wait_exit(), 0);
  // The history and not the screen, since hundreds of result lines scroll out of view.
  std::string shown = term->history();
  EXPECT_TRUE(terminal_is_sane(term->screen())) << term->screen();
  size_t left = seed_.tags("many").size();
  // Also guards the count below: if everything had been deleted, it would say nothing about an
  // interrupted run.
  EXPECT_GT(left, 0u) << "Esc did not stop the deletions";
  size_t reported = 0;
  for (const std::string& line : split_lines(shown)) {
    // Adds 1 for a matching line and 0 for any other.
    reported += line.starts_with("Successfully deleted many:");
  }
  // Every deletion that took place has to be reported and no other: with 150 tags left, there must
  // be 250 lines. The lines were held while the window was up, so this also shows that none got
  // lost when it closed.
  EXPECT_EQ(reported, 400 - left) << shown;
  EXPECT_NE(shown.find(fmt::format("Interrupted: {} chosen tags were not deleted", left)),
            std::string::npos)
      << shown;
}

TEST_F(ClearImagesTerminal, EscClearsTheFilterHoweverFastTheNextKeyComesAndTheFilterFits) {
  auto term = start();
  term->keys({"Down", "Enter"});  // team/app
  ASSERT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  // Longer than the filter row has room for, so the text has to be shortened there, not the count
  // behind it.
  term->type("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(term->wait_for("(0 of 3)")) << term->screen();
  for (const std::string& line : split_lines(term->screen())) {
    if (line.find("Filter:") == std::string::npos) continue;
    // Drops the blanks after the frame, so that the row ends with its border.
    std::string row = line.substr(0, line.find_last_not_of(' ') + 1);
    // The count has to stand complete before the right border, with or without a space between
    // them.
    EXPECT_TRUE(row.ends_with("(0 of 3) \u2502") || row.ends_with("(0 of 3)\u2502")) << row;
  }
  // Leaves one of the thirty letters, which matches the tag b alone.
  for (int i = 0; i < 29; ++i) term->keys({"BSpace"});
  ASSERT_TRUE(term->wait_for("Filter: b  (1 of 3)")) << term->screen();
  // Sent in one call on purpose. A terminal sends Escape as a single byte that also begins longer
  // key sequences, so a Tab right behind it could be taken for part of one, leaving the filter
  // uncleared.
  term->keys({"Space", "Escape", "Tab"});  // check b, clear the filter, go to OK
  ASSERT_TRUE(term->wait_for("(3 of 3)")) << term->screen();
  term->keys({"Enter"});
  EXPECT_EQ(term->wait_exit(), 0);
  EXPECT_NE(term->screen().find("Successfully deleted team/app:b"), std::string::npos)
      << term->screen();
  // Only b was checked. Clearing the filter must neither lose that check nor add others.
  EXPECT_THAT(seed_.tags("team/app"), ::testing::UnorderedElementsAre("a", "c"));
}

TEST_F(ClearImagesTerminal, WhenEveryChosenTagStaysTheThirdDialogSaysNothingIsDeleted) {
  // The list names the image tagged amd. Deleting that image would leave the list pointing at
  // nothing, so the plan keeps the tag even when it is chosen.
  seed_.push_list("multi", "list", seed_.push_image("multi", "amd", "amd", false, "",
                                                    "linux/arm64"));
  auto term = start();
  term->keys({"Down", "Enter"});  // multi comes before team/app
  ASSERT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  term->type("amd");
  term->keys({"Space", "Tab", "Enter"});
  ASSERT_TRUE(term->wait_for("Nothing to delete")) << term->screen();
  std::string screen = term->screen();
  EXPECT_NE(screen.find("Every chosen tag stays:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("amd is kept: list uses it"), std::string::npos) << screen;
  // Enter only closes the notice. With nothing to delete the run ends like a cancelled one, with
  // status 0.
  term->keys({"Enter"});
  EXPECT_EQ(term->wait_exit(), 0);
  EXPECT_NE(term->screen().find("Canceled"), std::string::npos) << term->screen();
  EXPECT_THAT(seed_.tags("multi"), ::testing::UnorderedElementsAre("amd", "list"));
}

TEST_F(ClearImagesTerminal, ARunByTheRulesShowsHowFarItIsOnStderr) {
  // One DELETE at a time, so that the deletions outlast the status line's
  // quiet start however fast the machine is.
  seed_.push_variants("many", "t", 400);
  // Repository and tags come from the command line, so no dialog opens. start() cannot be used
  // here, as it waits for the first one.
  Tmux term(scratch_,
            {REGOPS_BIN, "-a", "clear-images", "--repository", "many", "--tag", "*", "--yes",
             "--max-in-flight", "1"},
            env_);
  ASSERT_TRUE(term.wait_for("Deleting 400 tags of many: ", std::chrono::seconds(60)))
      << term.screen();
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(60)), 0);
  std::string shown = term.screen();
  // Read after the exit: the last redraw has to be erased, not merely followed by other lines.
  EXPECT_EQ(shown.find("Deleting 400 tags of many: "), std::string::npos)
      << "the line is erased when the work is done\n" << shown;
  EXPECT_TRUE(seed_.tags("many").empty());
}

// With JSON records on the same terminal, the status line is erased before
// each record, so that every record starts a line of its own.
TEST_F(ClearImagesTerminal, JsonRecordsOnATerminalStandClearOfTheStatusLine) {
  // One DELETE at a time, so that the deletions outlast the status line's
  // quiet start however fast the machine is.
  seed_.push_variants("many", "t", 200);
  // The pane is 240 columns wide so that a long record does not wrap into a second line.
  Tmux term(scratch_,
            {REGOPS_BIN, "-a", "clear-images", "--repository", "many", "--tag", "*", "--yes",
             "--output", "json", "--max-in-flight", "1"},
            env_, 240);
  ASSERT_TRUE(term.wait_for("Deleting 200 tags of many: ", std::chrono::seconds(60)))
      << term.screen();
  EXPECT_EQ(term.wait_exit(std::chrono::seconds(60)), 0);
  size_t records = 0;
  for (const std::string& line : split_lines(term.history())) {
    size_t at = line.find("{\"");
    if (at == std::string::npos) continue;
    // A leftover of the status line in front of a record would move its brace away from column 0.
    EXPECT_EQ(at, 0u) << line;
    ++records;
  }
  // One record for each of the 200 tags and one for the summary.
  EXPECT_EQ(records, 201u) << term.history();
}

// The window's frame on the screen: its top and bottom border rows.
std::pair<int, int> frame_rows(const std::string& screen) {
  std::vector<std::string> lines = split_lines(screen);
  int top = -1, bottom = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    // Keeps the first top corner and, below, the last bottom corner. A corner that is not found
    // stays -1, which the caller's checks turn into a failure.
    if (lines[i].find("\u250c") != std::string::npos) top = top < 0 ? i : top;
    if (lines[i].find("\u2514") != std::string::npos) bottom = i;
  }
  return {top, bottom};
}

TEST_F(ClearImagesTerminal, DialogsFitTheTerminalAndShortenOnlyWhatDoesNotFit) {
  // 7 + 90 = 97 characters: too long for 80 columns, but not for 160, where the name has to be
  // shown in full.
  const std::string long_name = "archive" + std::string(90, 'x');  // listed first
  seed_.push_image(long_name, "t", "long");
  seed_.push_variants("many", "t", 120);
  for (int width : {80, 160}) {
    // With 20 rows the 120 tags cannot all be shown, so the list has to scroll inside the window
    // for the buttons to stay visible.
    Tmux term(scratch_, {REGOPS_BIN, "-a", "clear-images"}, env_, width, 20);
    ASSERT_TRUE(term.wait_for("Select one service")) << term.screen();
    std::string repositories = term.screen();
    if (width == 160) {
      EXPECT_NE(repositories.find(long_name), std::string::npos) << repositories;
    } else {
      EXPECT_EQ(repositories.find(long_name), std::string::npos) << repositories;
      EXPECT_NE(repositories.find("xxx\u2026"), std::string::npos) << repositories;
    }
    // Past the marker and the long name.
    term.keys({"Down", "Down", "Enter"});  // many
    ASSERT_TRUE(term.wait_for("Choose one or more services:")) << term.screen();
    std::string screen = term.screen();
    auto [top, bottom] = frame_rows(screen);
    EXPECT_GE(top, 0) << screen;
    EXPECT_GT(bottom, top) << screen;
    // Rows count from 0, so the last one that fits is 19.
    EXPECT_LT(bottom, 20) << screen;
    EXPECT_NE(screen.find("Cancel"), std::string::npos) << screen;
    // Cancelling leaves the registry as it was, so the second width meets the same repositories.
    term.keys({"Escape"});
    EXPECT_EQ(term.wait_exit(), 0);
  }
}

TEST_F(ClearImagesTerminal, TypingFiltersAndChecksSurviveTheFilter) {
  for (const char* t : {"app-1", "app-2", "web-1", "web-2", "db"}) {
    seed_.push_image("filtered", t, t);
  }
  auto term = start();
  term->type("FILT");  // regardless of case
  // The total of 2 counts the repositories filtered and team/app; the marker is not included.
  ASSERT_TRUE(term->wait_for("Filter: FILT  (1 of 2)")) << term->screen();
  EXPECT_EQ(term->screen().find("team/app"), std::string::npos) << term->screen();
  EXPECT_EQ(term->screen().find("[Select ALL]"), std::string::npos)
      << "under a filter, all would mean more than is shown";
  term->keys({"Enter"});  // the one match has the focus
  ASSERT_TRUE(term->wait_for("Choose one or more services:")) << term->screen();
  EXPECT_NE(term->screen().find("Ctrl-T: check all shown"), std::string::npos);
  term->type("web");
  ASSERT_TRUE(term->wait_for("(2 of 5)")) << term->screen();
  EXPECT_THAT(checkbox_labels(term->screen()),
              ::testing::UnorderedElementsAre("web-1", "web-2"));
  // Checks what the filter shows and nothing else: web-1 and web-2, but not the three hidden tags.
  term->keys({"C-t"});
  ASSERT_TRUE(term->wait_for("[*] web-2")) << term->screen();
  // One press for each letter of "web".
  term->keys({"BSpace", "BSpace", "BSpace"});
  ASSERT_TRUE(term->wait_for("(5 of 5)")) << term->screen();
  // The marker is back with the full list, and stays unchecked although some tags are checked.
  EXPECT_NE(term->screen().find("[ ] [Select ALL]"), std::string::npos) << term->screen();
  EXPECT_NE(term->screen().find("[*] web-1"), std::string::npos) << "checks survive";
  EXPECT_NE(term->screen().find("[ ] db"), std::string::npos);
  term->type("app-2");
  ASSERT_TRUE(term->wait_for("(1 of 5)")) << term->screen();
  // The one match has the focus, so Space checks it without moving first. Escape then clears the
  // filter and does not cancel while there is one.
  term->keys({"Space", "Escape"});  // check app-2, then clear the filter
  ASSERT_TRUE(term->wait_for("(5 of 5)")) << term->screen();
  EXPECT_NE(term->screen().find("[*] app-2"), std::string::npos) << term->screen();
  term->keys({"Tab", "Enter"});
  EXPECT_EQ(term->wait_exit(), 0) << term->screen();
  // web-1 and web-2 were checked with Ctrl-T and app-2 with Space, under two different filters;
  // all three are gone.
  EXPECT_THAT(seed_.tags("filtered"), ::testing::UnorderedElementsAre("app-1", "db"));

  auto again = start();
  again->type("zzz");
  ASSERT_TRUE(again->wait_for("(0 of 2)")) << again->screen();
  // With a filter set, the first Escape only clears it, even when nothing matches; the second one,
  // with no filter left, cancels.
  again->keys({"Escape"});
  ASSERT_TRUE(again->wait_for("(2 of 2)")) << again->screen();
  again->keys({"Escape"});
  EXPECT_EQ(again->wait_exit(), 0);
  EXPECT_NE(again->screen().find("Canceled"), std::string::npos) << again->screen();
}

TEST_F(ClearImagesTerminal, CtrlCInADialogLeavesASaneTerminal) {
  auto term = start();
  term->keys({"Down", "Enter"});
  ASSERT_TRUE(term->wait_for("Choose one or more services:"));
  term->keys({"Down", "Space", "C-c"});
  // 128 + 2, the shell's convention for a process ended by SIGINT.
  EXPECT_EQ(term->wait_exit(), 130);
  EXPECT_TRUE(terminal_is_sane(term->screen())) << term->screen();
  EXPECT_THAT(term->screen(), ::testing::HasSubstr("Interrupted\n"));
  // A tag was checked but not confirmed, so all three have to be there.
  EXPECT_EQ(seed_.tags("team/app").size(), 3u);
}

// Ctrl-C says "Interrupted" and exits 130 at every dialog alike: the first,
// and the third, which waits for consent under the clean-up's own watch.
TEST_F(ClearImagesTerminal, CtrlCAtTheFirstAndTheThirdDialogSaysInterrupted) {
  auto first = start();
  first->keys({"C-c"});
  EXPECT_EQ(first->wait_exit(), 130);
  EXPECT_THAT(first->screen(), ::testing::HasSubstr("Interrupted\n"));

  seed_.retag("pair", "latest", seed_.push_image("pair", "v1", "pair"));
  auto third = pick_v1_of_pair(scratch_, env_);
  third->keys({"C-c"});
  EXPECT_EQ(third->wait_exit(), 130) << third->screen();
  EXPECT_THAT(third->screen(), ::testing::HasSubstr("Interrupted\n"));
  EXPECT_TRUE(terminal_is_sane(third->screen())) << third->screen();
  // The interrupt came before consent was given, so neither tag may be gone.
  EXPECT_EQ(seed_.tags("pair").size(), 2u);
}

TEST_F(ClearImagesTerminal, FailuresBeforeTheDialogsExitOne) {
  RunOptions options;
  options.env = env_;
  // Started without a terminal, so the dialogs cannot open; this has to be said on stderr and not
  // end in a hang.
  RunResult no_terminal = run_regops(scratch_, {"-a", "clear-images"}, options);
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_NE(no_terminal.err.find("standard input and output must be a terminal"),
            std::string::npos)
      << no_terminal.err;

  // Without this variable the test authority is unknown. There is still no terminal, yet the
  // certificate is what gets reported, so the catalog is asked for before the dialogs are tried.
  options.env.erase("SSL_CERT_FILE");
  RunResult untrusted = run_regops(scratch_, {"-a", "clear-images"}, options);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  server_.stop();
  // Brings SSL_CERT_FILE back, so that the stopped server is the only thing wrong in the last run.
  options.env = env_;
  RunResult stopped = run_regops(scratch_, {"-a", "clear-images"}, options);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("Request to the registry failed: GET " + server_.url() +
                             "/v2/_catalog"),
            std::string::npos)
      << stopped.err;
}

}  // namespace
}  // namespace regops_test

namespace regops_test {
namespace {

// The demo's seeding takes seconds: Ctrl-C (a throwing hook, as the demo's)
// stops it at the next push, so that the prompt comes back at once.
TEST(DemoSeeding, StopsAtTheNextPush) {
  Scratch scratch;
  RegistryServer server(scratch.path(), {.password = kPassword});
  Seeder seed(server.url(), server.ca_file(), {"corvane", kPassword});
  int pushes = 0;
  EXPECT_THROW(seed.seed_samples([&] {
                 // Throws on the third call of the hook, so that something has been pushed before
                 // the stop and something is still to come.
                 if (++pushes == 3) throw std::runtime_error("interrupted");
               }),
               std::runtime_error);
  EXPECT_FALSE(seed.tags("team/app").empty()) << "what came before the stop was pushed";
  // Asking for the tags of a repository that was never pushed is an error, not an empty list,
  // which tells it apart from one that was emptied.
  EXPECT_THROW(seed.tags("many-tags"), std::runtime_error) << "nothing after it: no such repository";
}

}  // namespace
}  // namespace regops_test
