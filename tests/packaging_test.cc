// What an operator gets beside the binary: a man page true to --help, and a
// bash completion that needs no Vault and no network.
#include <fstream>

#include <gtest/gtest.h>

#include <regex>

#include "startup/cli.h"
#include "support/process.h"

namespace regops_test {
namespace {

TEST(ManPage, NamesEveryOptionOfTheHelp) {
  std::string page = read_file(std::string(PROJECT_DIR) + "/doc/regops.1");
  // Asking for help ends the parse, so the result holds a ParseExit; std::get throws if it holds
  // anything else.
  auto help =
      std::get<regops::ParseExit>(regops::parse_command_line({"regops", "--help"}));
  // An option must follow a space, a comma or the line's start. "-a, --action" thus gives both
  // names, while the "-run" inside "--dry-run" is not taken for an option of its own.
  std::regex option(R"((^|[ ,])(--?[a-zA-Z][a-zA-Z-]*))");
  size_t seen = 0;
  for (const std::string& line : split_lines(help.output)) {
    // Only lines that introduce an option begin this way; wrapped description text is passed over.
    if (!line.starts_with("  -")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end;
         ++it) {
      std::string name = (*it)[2].str(), roff;
      // The page source writes each hyphen escaped, so --dry-run is looked up as \-\-dry\-run.
      for (char c : name) roff += c == '-' ? "\\-" : std::string(1, c);
      EXPECT_NE(page.find(roff), std::string::npos) << name << " is not in regops(1)";
      ++seen;
    }
  }
  // Guards the loop above: if the layout of the help changed and no line matched, the test would
  // otherwise pass without checking anything.
  EXPECT_GE(seen, 20u) << help.output;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                              "EXIT STATUS", "FILES", "EXAMPLES"}) {
    EXPECT_NE(page.find(std::string(".SH ") + section + "\n"), std::string::npos)
        << section;
  }
}

TEST(Install, TheManPageGoesInCompressedAsDebianShipsIt) {
  Scratch scratch;
  // Installs from the existing build tree into a scratch prefix, so nothing on the machine itself
  // is touched.
  RunResult r = run_process({"/bin/sh", "-c",
                             std::string("cmake --install ") + BUILD_DIR + " --prefix " +
                                 scratch.file("usr") + " >/dev/null"},
                            {}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = scratch.file("usr/share/man/man1/regops.1.gz");
  std::string gz = read_file(page);
  // Comes before the header checks because they index up to byte 8.
  ASSERT_GT(gz.size(), 10u);
  // The first two bytes mark a gzip file and the third says deflate. With no name or time in the
  // header, the same page does not give different bytes from one build to the next.
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(gz[3] & 0x08, 0) << "no file name in the header (gzip -n)";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "no time in the header (gzip -n)";
  EXPECT_EQ(gz[8], 2) << "compressed with -9";
  RunResult unpacked = run_process({"/bin/sh", "-c", "gzip -dc " + page}, {}, scratch);
  EXPECT_EQ(unpacked.out, read_file(std::string(PROJECT_DIR) + "/doc/regops.1"));
  // Only the compressed page may be installed, not a plain copy beside it.
  EXPECT_FALSE(std::ifstream(scratch.file("usr/share/man/man1/regops.1")).good());
}

// What bash completes for `regops WORDS`, the last word being completed.
std::string complete(const Scratch& scratch, const std::string& words) {
  // The words are pasted in as shell text, so "-a ''" makes three words with an empty last one,
  // and COMP_CWORD becomes 2. The function is called directly, as bash would on Tab. Since
  // complete -p prints first, the output opens with the registration line, then one candidate per
  // line.
  std::string script = "source " + std::string(PROJECT_DIR) +
                       "/completions/regops && complete -p regops && "
                       "COMP_WORDS=(regops " +
                       words +
                       "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                       "_regops; printf '%s\\n' \"${COMPREPLY[@]}\"";
  RunOptions options;
  // File names are completed relative to the working directory, so it has to be the one where the
  // test puts its files.
  options.cwd = scratch.path();
  RunResult r = run_process({"/bin/bash", "-c", script}, options, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(BashCompletion, OptionsActionsLevelsAndFiles) {
  Scratch scratch;
  write_file(scratch.file("regops-today.log"), "");
  // The newline in the expected text pins the end of the candidate, so a longer option that merely
  // starts the same does not count.
  EXPECT_NE(complete(scratch, "--dr").find("--dry-run\n"), std::string::npos);
  std::string options = complete(scratch, "--");
  for (const char* o : {"--action\n", "--log-level\n", "--log-file\n", "--repository\n",
                        "--tag\n", "--keep\n", "--keep-last\n", "--yes\n"}) {
    EXPECT_NE(options.find(o), std::string::npos) << o;
  }
  // Compared in full, to show that an empty word offers these two actions and nothing else.
  EXPECT_EQ(complete(scratch, "-a ''"),
            "complete -o filenames -F _regops regops\n"
            "build-and-push\nclear-images\n");
  // A newline on both sides demands a whole line; the leading one is there even for the first
  // candidate, thanks to the registration line.
  EXPECT_NE(complete(scratch, "-a c").find("\nclear-images\n"), std::string::npos);
  EXPECT_NE(complete(scratch, "-L W").find("\nWARNING\n"), std::string::npos);
  EXPECT_NE(complete(scratch, "-F regops-").find("\nregops-today.log\n"),
            std::string::npos);
}

}  // namespace
}  // namespace regops_test
