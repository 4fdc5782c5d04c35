// build-and-push with scripted dialogs, the real command runner and the
// recording docker stand-in first on PATH.
#include "images/build_images.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "images/recipes.h"
#include "support/docker_standin.h"
#include "support/regops.h"
#include "support/scripted_dialogs.h"
#include "support/vault.h"

namespace regops_test {
namespace {

using Words = std::vector<std::string>;

// One host carries a port and the other does not, so image references and login arguments are
// checked in both forms.
const std::string kHost1 = "registry.example:5000";
const std::string kHost2 = "mirror.example";
// The image set as the operator knows it: name and repository under corvane/.
const std::pair<const char*, const char*> kImages[] = {
    {"portainer", "builder-portainer"},
    {"proxmox", "builder-proxmox"},
    {"docker-scripts", "builder-docker-scripts"},
    {"zabbix-server", "zabbix-server-pgsql"}};

// Pins each Dockerfile text twice, by content and by length. The expected texts are put together
// from lines, so a slip in the joining would also show up as a wrong length.
TEST(Recipes, ExactTextsLengthsAndReferences) {
  const std::string pip = "RUN pip install --no-cache-dir pyinstaller ";
  // The opening shared by the three Python images. Its empty first entry makes the joined text
  // begin with a line end.
  const std::vector<std::string> base = {
      "", "FROM python:3.11-slim", "", "# Install system dependencies",
      "RUN apt-get update && apt-get install -y     build-essential     git     "
      "openssh-client     && rm -rf /var/lib/apt/lists/*",
      "", "# Install Python packages globally (optional, you can also install in venv)"};
  // Joins with a line end between entries and none after the last: {"a", "b"} becomes "a\nb". With
  // python false the shared opening is left out, as the fourth image has a different base.
  auto lines = [&](std::vector<std::string> tail, bool python) {
    std::vector<std::string> all = python ? base : std::vector<std::string>{};
    all.insert(all.end(), tail.begin(), tail.end());
    std::string text;
    for (size_t i = 0; i < all.size(); ++i) text += (i ? "\n" : "") + all[i];
    return text;
  };
  // Each text ends in a line of 16 spaces without a line end, and those spaces count towards the
  // lengths below.
  const std::string blanks(16, ' ');
  const std::pair<std::string, size_t> expected[] = {
      {lines({pip + "requests tabulate gitpython prompt_toolkit paramiko docker hvac rich "
                    "uuid pyvmomi dotenv",
              "", "WORKDIR /app", blanks},
             true),
       416},
      {lines({pip + "    requests tabulate gitpython prompt_toolkit paramiko docker flake8 "
                    "pylint black hvac dotenv",
              "WORKDIR /app", blanks},
             true),
       421},
      {lines({pip + "requests tabulate gitpython prompt_toolkit paramiko docker hvac rich "
                    "dotenv",
              "", "WORKDIR /app", "", blanks},
             true),
       404},
      {lines({"", "FROM zabbix/zabbix-server-pgsql:latest", "USER root",
              "# Install system dependencies", "RUN apk update && apk add curl", "",
              "USER zabbix", "", blanks},
             false),
       141},
  };
  // Must be an ASSERT: the loop below indexes four recipes and would read past the end of a
  // shorter table.
  ASSERT_EQ(std::size(regops::kRecipes), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(regops::kRecipes[i].name, kImages[i].first);
    EXPECT_EQ(regops::kRecipes[i].dockerfile, expected[i].first) << kImages[i].first;
    EXPECT_EQ(regops::kRecipes[i].dockerfile.size(), expected[i].second);
  }
  EXPECT_EQ(regops::image_reference("registry.example", regops::kRecipes[1]),
            "registry.example/corvane/builder-proxmox:latest");
  EXPECT_EQ(regops::image_reference("registry.example", regops::kRecipes[3]),
            "registry.example/corvane/zabbix-server-pgsql:latest");
}

class BuildImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the move, since build_images writes ./Dockerfile relative to the working
    // directory.
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    for (const auto& [k, v] : docker_.env()) set(k, *v);
    set("VAULT_TOKEN", kToken);
  }
  void TearDown() override {
    // Leaves the scratch directory before the members, scratch_ among them, are destroyed.
    std::filesystem::current_path(saved_cwd_);
    for (const auto& [k, v] : saved_env_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Only the first change of a name records the old value. A test that sets the same variable
    // again therefore still gets the value from before the test restored, or the variable unset if
    // it had none.
    if (!saved_env_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Returns what the run printed to stdout. The capture has to be ended on the throwing path too,
  // because GoogleTest allows one stdout capture at a time and the next one would abort.
  std::string build(ScriptedDialogs& script, bool dry_run = false) {
    ::testing::internal::CaptureStdout();
    try {
      // Both hosts are passed in each time; the scripted answer decides which of them are built.
      regops::build_images({{kHost1, kHost2}, &creds_}, script.dialogs(), dry_run);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  Scratch scratch_;
  // Declared after scratch_, because members are built in declaration order and this one is
  // constructed from it.
  DockerStandin docker_{scratch_};
  regops::Credentials creds_{"corvane", kPassword};
  std::filesystem::path saved_cwd_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// What a host's run prints, with the stand-in's own lines, and what it runs.
void expect_host(const std::string& host, const std::string& out, size_t& pos,
                 const std::vector<DockerCall>& calls, size_t& call) {
  // Compares at the current position and moves on by the length of the expected text. Nothing is
  // skipped, so an extra or missing character makes the later comparisons fail as well.
  auto expect_text = [&](const std::string& text) {
    EXPECT_EQ(out.substr(pos, text.size()), text) << "at " << pos;
    pos += text.size();
  };
  auto expect_run = [&](const Words& words, const std::string& sub) {
    ASSERT_LT(call, calls.size());
    EXPECT_EQ(calls[call].argv, Words(words.begin() + 1, words.end()));
    expect_text("docker " + sub + ": started\ndocker " + sub + ": done\n");
    ++call;
  };
  expect_text("Building and pushing images to " + host + "\n");
  expect_run({"docker", "login", "-u", "corvane", "--password-stdin", host}, "login");
  // expect_run has already stepped past the login, so the login is the call before. The password
  // must have come on its stdin.
  EXPECT_EQ(calls[call - 1].stdin_text, kPassword);
  for (const auto& [name, repo] : kImages) {
    std::string image = host + "/corvane/" + repo + ":latest";
    expect_text(std::string("  >>  Building and pushing image for ") + name + "\n");
    const std::pair<Words, std::string> commands[] = {
        {{"docker", "build", "-f", "./Dockerfile", "-t", image, "."}, "build"},
        {{"docker", "push", image}, "push"},
        {{"docker", "manifest", "create", image, image}, "manifest-create"},
        {{"docker", "manifest", "push", image}, "manifest-push"}};
    for (const auto& [words, sub] : commands) {
      std::string line;
      for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
      expect_text(line + "\n");
      expect_run(words, sub);
    }
  }
  expect_text("docker logout " + host + "\n");
  expect_run({"docker", "logout", host}, "logout");
}

// The two answers must give the same run: choosing both hosts by name, and one host together with
// the Select ALL marker. In the second, kHost2 is named first, yet kHost1 is still built first, so
// the order is that of the configured hosts and not of the answer.
TEST_F(BuildImages, BothHostsInOrderWithTheExactLinesAndCommands) {
  for (const Words& answer : {Words{kHost1, kHost2}, Words{kHost2, "__ALL__"}}) {
    // Drops the calls recorded in the previous round, which would otherwise be counted again.
    std::filesystem::remove_all(scratch_.file("docker-calls"));
    ScriptedDialogs script{std::nullopt, answer};
    std::string out = build(script);
    std::vector<DockerCall> calls = docker_.calls();
    // Each host takes 18 calls: a login, four commands for each of four images, and a logout. Two
    // hosts make 36.
    ASSERT_EQ(calls.size(), 36u);
    size_t pos = 0, call = 0;
    expect_host(kHost1, out, pos, calls, call);
    expect_host(kHost2, out, pos, calls, call);
    // Having consumed both hosts, the position must be at the very end, so no line may follow the
    // last logout.
    EXPECT_EQ(pos, out.size()) << "unexpected output: " << out.substr(pos);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    for (const DockerCall& c : calls) {
      EXPECT_EQ(c.token, kToken);
      for (const std::string& w : c.argv) EXPECT_EQ(w.find(kPassword), std::string::npos);
    }
    ASSERT_EQ(script.shown.size(), 1u);
    EXPECT_EQ(script.shown[0].title, "Select Services");
    EXPECT_EQ(script.shown[0].text, "Choose one or more services:");
    EXPECT_EQ(script.shown[0].choices,
              (regops::ChoiceList{{"__ALL__", "[Select ALL]"}, {kHost1, kHost1},
                                  {kHost2, kHost2}}));
    // The images are built from the same ./Dockerfile one after the other, so the text of the last
    // recipe is what remains.
    EXPECT_EQ(read_file(scratch_.file("Dockerfile")), regops::kRecipes[3].dockerfile);
  }
}

TEST_F(BuildImages, DryRunPrintsTheSameLinesAndRunsNothing) {
  ScriptedDialogs script{std::nullopt, Words{kHost2}};
  std::string expected = "Building and pushing images to " + kHost2 + "\n" +
                         "docker login -u corvane --password-stdin " + kHost2 + "\n";
  for (const auto& [name, repo] : kImages) {
    std::string image = kHost2 + "/corvane/" + repo + ":latest";
    expected += std::string("  >>  Building and pushing image for ") + name + "\n" +
                "docker build -f ./Dockerfile -t " + image + " .\n" + "docker push " + image +
                "\n" + "docker manifest create " + image + " " + image + "\n" +
                "docker manifest push " + image + "\n";
  }
  EXPECT_EQ(build(script, true), expected + "docker logout " + kHost2 + "\n");
  EXPECT_EQ(script.shown.size(), 1u);
  EXPECT_TRUE(docker_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_.file("Dockerfile")));
}

// A cancelled dialog (nullopt) and one confirmed with nothing checked (an empty list) are
// different answers: the first prints a line, the second prints nothing.
TEST_F(BuildImages, CancelPrintsCanceledAndAnEmptyChoiceDoesNothing) {
  ScriptedDialogs cancel{std::nullopt, std::nullopt};
  EXPECT_EQ(build(cancel), "Canceled\n");
  ScriptedDialogs empty{std::nullopt, Words{}};
  EXPECT_EQ(build(empty), "");
  EXPECT_TRUE(docker_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch_.file("Dockerfile")));
}

// Makes login, build and push fail and still expects all 18 calls for the host, so a failed
// command is reported and the run goes on. The other settings check that the child's stderr,
// progress output and missing line end reach the output in their place.
TEST_F(BuildImages, FailuresAreReportedAndEverythingStillRuns) {
  set("DOCKER_STANDIN_FAIL", "login build push");
  set("DOCKER_STANDIN_STDERR", "push");
  set("DOCKER_STANDIN_PROGRESS", "push");
  set("DOCKER_STANDIN_NO_NEWLINE", "manifest-push");
  ScriptedDialogs script{std::nullopt, Words{kHost1}};
  std::string out = build(script);
  std::vector<DockerCall> calls = docker_.calls();
  ASSERT_EQ(calls.size(), 18u);
  EXPECT_EQ(calls.back().argv, (Words{"logout", kHost1})) << "logged out after failures too";
  const std::string image = kHost1 + "/corvane/builder-portainer:latest";
  // The failure line comes right after the output of the failed command and before the next
  // heading, so the text is matched across both joins.
  EXPECT_NE(out.find("docker login: done\nCommand failed with exit code 1\n  >>  Building"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("docker build: done\nCommand failed with exit code 1\ndocker push " +
                     image + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("docker push: started\ndocker push: a warning on stderr\n"
                     "progress 10%\nprogress 50%\nprogress 100%\ndocker push: done\n"),
            std::string::npos);
  // No line end from the child: our next line continues on the same line.
  EXPECT_NE(out.find("docker manifest-push: done  >>  Building and pushing image for proxmox"),
            std::string::npos);
}

// The password is written to a login that does not read it, which must not end the run. The killed
// build is reported as minus the signal number, so SIGTERM, 15, shows as -15, and the push still
// follows.
TEST_F(BuildImages, LoginThatNeverReadsThePasswordOrAKilledCommand) {
  set("DOCKER_STANDIN_IGNORE_STDIN", "login");
  set("DOCKER_STANDIN_SIGNAL", "build");
  ScriptedDialogs script{std::nullopt, Words{kHost1}};
  std::string out = build(script);
  EXPECT_EQ(docker_.calls().size(), 18u);
  EXPECT_NE(out.find("Command failed with exit code -15\ndocker push"), std::string::npos)
      << out;
}

// Failing to write the Dockerfile ends the run with an exception, unlike a failing docker command.
// The host was already logged in to by then, so the logout must still happen.
TEST_F(BuildImages, UnwritableWorkingDirectoryStops) {
  // Root may write anywhere it can chmod, so it is given a directory no one
  // can create files in.
  std::string dir = "/proc";
  if (geteuid() != 0) {
    dir = scratch_.file("read-only");
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_exec);
  }
  // Entered only after the directory exists; TearDown moves back out of it.
  std::filesystem::current_path(dir);
  ScriptedDialogs script{std::nullopt, Words{kHost1}};
  try {
    build(script);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot write ./Dockerfile"), std::string::npos)
        << e.what();
  }
  std::vector<DockerCall> calls = docker_.calls();
  // Login and logout are the only two calls, as the write fails before the first build can start.
  ASSERT_EQ(calls.size(), 2u) << "only the login ran, and the logout after it";
  EXPECT_EQ(calls[0].argv[0], "login");
  EXPECT_EQ(calls[1].argv, (Words{"logout", kHost1}));
}

}  // namespace
}  // namespace regops_test
