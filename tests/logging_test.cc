/*
 * Checks the log file as a reader would see it: the tests point setup_logging at a file in a
 * scratch directory, write through the LOG macros, then read the file back and compare it line by
 * line. The logger is shared by the process, so the first test ends by directing it away from its
 * file. The second covers a path that cannot be opened.
 */
#include "common/logging.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/process.h"

namespace regops {
namespace {

using regops_test::read_file;
using regops_test::Scratch;

// Matched against the whole line, so stray text before the date fails too. The source file must
// appear as a bare name, without its directory.
const std::regex kLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| [A-Z]+ \| logging_test\.cc:\d+ \| .*)");

// Only text ended by a newline counts: "a\nb" gives just "a", so a record left unterminated shows
// up as a missing line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(Logging, LayoutAndLevelNamesAndThreshold) {
  Scratch scratch;
  std::string path = scratch.file("regops.log");
  setup_logging("DEBUG", path);
  LOG_DEBUG("Fetching manifest for {}:{}", "team/app", "v1");
  LOG_INFO("script started");
  LOG_WARNING("w");
  LOG_ERROR("Failed to get manifest: {} {}", 404, "");
  LOG_CRITICAL("c");
  setup_logging("WARNING", path);  // appends to what is there
  LOG_INFO("suppressed");
  LOG_DEBUG("suppressed");
  LOG_WARNING("kept");
  setup_logging("INFO", std::nullopt);

  std::vector<std::string> got = lines(read_file(path));
  // Five records from the first set-up and one from the second; a file truncated on reopening
  // would hold only "kept".
  ASSERT_EQ(got.size(), 6u) << read_file(path);
  const char* expected[][2] = {{"DEBUG", "Fetching manifest for team/app:v1"},
                               {"INFO", "script started"},
                               {"WARNING", "w"},
                               {"ERROR", "Failed to get manifest: 404 "},
                               {"CRITICAL", "c"},
                               {"WARNING", "kept"}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], kLine)) << got[i];
    EXPECT_NE(got[i].find(std::string(" | ") + expected[i][0] + " | "), std::string::npos);
    EXPECT_TRUE(got[i].ends_with(std::string(" | ") + expected[i][1])) << got[i];
  }
}

TEST(Logging, UnopenableFileIsAnErrorNamingIt) {
  Scratch scratch;
  std::string path = scratch.file("missing-dir/regops.log");
  try {
    // The parent directory does not exist, so opening the file must fail and throw; reaching FAIL
    // means it was silently accepted.
    setup_logging("INFO", path);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace regops
