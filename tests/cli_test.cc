#include "startup/cli.h"
#include "cleanup/tag_rules.h"

#include <gtest/gtest.h>

namespace regops {
namespace {

// Puts a program name in front, as a real argv has, so the tests list only the words a user would
// type.
std::variant<Options, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "regops");
  return parse_command_line(args);
}

TEST(CommandLine, DefaultsWhenNothingIsGiven) {
  Options o = std::get<Options>(parse({}));
  EXPECT_FALSE(o.debug);
  // Action, replicas and log file are optional values: false here means "not given", which differs
  // from given but empty.
  EXPECT_FALSE(o.action);
  EXPECT_FALSE(o.replicas);
  EXPECT_EQ(o.log_level, "INFO");
  EXPECT_FALSE(o.log_file);
}

TEST(CommandLine, EveryOptionInBothForms) {
  Options a = std::get<Options>(
      parse({"-D", "-a", "clear-images", "-r", "3", "-L", "DEBUG", "-F", "x.log", "-n"}));
  Options b = std::get<Options>(parse({"--debug", "--action", "clear-images",
                                       "--replicas", "3", "--log-level", "DEBUG",
                                       "--log-file", "x.log", "--dry-run"}));
  // The same checks run on both results, so a short and a long form that set different fields
  // would show up.
  for (const Options& o : {a, b}) {
    EXPECT_TRUE(o.debug);
    EXPECT_EQ(o.action, "clear-images");
    // The number is still text at this stage.
    EXPECT_EQ(o.replicas, "3");
    EXPECT_EQ(o.log_level, "DEBUG");
    EXPECT_EQ(o.log_file, "x.log");
    EXPECT_TRUE(o.dry_run);
  }
  // Without the option the flag is off, so the true above comes from -n and --dry-run.
  EXPECT_FALSE(std::get<Options>(parse({})).dry_run);
}

TEST(CommandLine, ARepeatedOptionKeepsItsLastValue) {
  // Short and long forms are mixed because both must write to the same value: --action replaces
  // what -a set before it.
  Options o = std::get<Options>(parse({"-L", "ERROR", "-a", "x", "-F", "a.log", "-L", "DEBUG",
                                       "--action", "clear-images", "--log-file", "b.log"}));
  EXPECT_EQ(o.log_level, "DEBUG");
  EXPECT_EQ(o.action, "clear-images");
  EXPECT_EQ(o.log_file, "b.log");
}

TEST(CommandLine, AnEmptyArgvIsNoOptions) {
  // Calls the parser directly, as parse() would add a program name and the list would no longer be
  // empty.
  Options o = std::get<Options>(parse_command_line({}));
  EXPECT_FALSE(o.action);
  EXPECT_EQ(o.log_level, "INFO");
}

TEST(CommandLine, EmptyValuesAreGiven) {
  Options o = std::get<Options>(parse({"-a", "", "-F", ""}));
  // An optional without a value never equals "", so this passes only if the empty text was kept as
  // a given value.
  EXPECT_EQ(o.action, "");
  EXPECT_EQ(o.log_file, "");
}

TEST(CommandLine, HelpListsEveryOptionWithItsTextAndValueName) {
  ParseExit e = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(e.status, 0);
  for (const char* text :
       {"-h, --help", "-D, --debug", "Enable debug mode", "-a, --action ACTION",
        "Action to perform", "-r, --replicas REPLICAS", "Number of VM replicas to create",
        "--log-level, -L {DEBUG,INFO,WARNING,ERROR,CRITICAL}",
        "Logging level: DEBUG, INFO, WARNING, ERROR, CRITICAL",
        "--log-file, -F LOG_FILE", "Log file path. If not set, logs to stdout.",
        "-n, --dry-run", "Show what would be deleted or run, and change nothing"}) {
    EXPECT_NE(e.output.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(e.output.rfind("usage: regops [-h] [-D] [-a ACTION]", 0), 0u);
  // What a newcomer needs from the help alone: what does nothing, how to
  // point regops at a registry, which version this is.
  for (const char* text : {"Enable debug mode (accepted, no effect)",
                           "Number of VM replicas to create (accepted, no effect)",
                           "--version", "\nenvironment:\n", "  REGOPS_REGISTRY_URL\n",
                           "  VAULT_ADDR\n", "  VAULT_TOKEN\n"}) {
    EXPECT_NE(e.output.find(text), std::string::npos) << text << "\n" << e.output;
  }
  std::string last_lines = "\n";
  last_lines += regops::version_line();
  EXPECT_TRUE(e.output.ends_with(last_lines)) << e.output;
}

// Each parameter is one complete list of words, without the program name.
class UsageError : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageError, ExitsTwoWithUsageAndError) {
  ParseExit e = std::get<ParseExit>(parse(GetParam()));
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.output.rfind("usage: regops", 0), 0u) << e.output;
  EXPECT_NE(e.output.find("regops: error: "), std::string::npos) << e.output;
}

// The cases are a level in lower case, an unknown level, an unknown option, an option without its
// value, and a word that belongs to no option.
INSTANTIATE_TEST_SUITE_P(Cases, UsageError,
                         ::testing::Values(std::vector<std::string>{"-L", "debug"},
                                           std::vector<std::string>{"--log-level", "TRACE"},
                                           std::vector<std::string>{"--bogus"},
                                           std::vector<std::string>{"-a"},
                                           std::vector<std::string>{"stray"}));

TEST(CommandLine, ARefusedValueNamesItsOptionAndWhatItTakes) {
  // Cases about --keep-last and --older-than also pass --tag and --repository, so that the value
  // is refused and not the missing --tag. 4294967297 is 2^32 + 1: cut to 32 bits it would become 1
  // and pass as valid.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--tag", "*", "--repository", "r", "--keep-last", "x"},
       "--keep-last takes a whole number of 0 or more: x"},
      {{"--tag", "*", "--repository", "r", "--keep-last", "-1"},
       "--keep-last takes a whole number of 0 or more: -1"},
      {{"-L", "debug"},
       "--log-level takes one of DEBUG, INFO, WARNING, ERROR, CRITICAL: debug"},
      {{"--tag", "*", "--repository", "r", "--older-than", "10x"},
       "--older-than takes a duration such as 90m, 12h, 30d or 2w, of at most 100 years: 10x"},
      {{"--output", "yaml"}, "--output takes text or json: yaml"},
      {{"--max-in-flight", "0"}, "--max-in-flight takes a whole number from 1 to 64: 0"},
      {{"--max-in-flight", "65"}, "--max-in-flight takes a whole number from 1 to 64: 65"},
      {{"--max-in-flight", "4294967297"},
       "--max-in-flight takes a whole number from 1 to 64: 4294967297"},
      {{"--repository", "ci/*"}, "--repository with a pattern, or more than one, needs --tag"},
      {{"--older-than", "2w"}, "--keep, --keep-last and --older-than need --tag"},
      {{"--untag"}, "--untag needs --tag"},
  };
  for (const auto& [words, message] : cases) {
    ParseExit e = std::get<ParseExit>(parse(words));
    EXPECT_EQ(e.status, 2);
    // The message must be the last line of the output and repeat the refused value exactly as
    // typed.
    EXPECT_TRUE(e.output.ends_with("regops: error: " + message + "\n")) << e.output;
  }
}

TEST(CommandLine, RepositoriesAddUpAndDurationsAndOutputAreRead) {
  Options o = std::get<Options>(parse({"--repository", "ci/*", "--repository", "team/app",
                                       "--tag", "pr-*", "--older-than", "2w", "--output",
                                       "json", "--untag"}));
  EXPECT_TRUE(o.untag);
  EXPECT_EQ(o.repositories, (std::vector<std::string>{"ci/*", "team/app"}));
  // Two weeks are 14 days of 86400 seconds, 1209600 in all.
  EXPECT_EQ(o.older_than, std::chrono::seconds(14 * 86400));
  EXPECT_TRUE(o.json);
  // Both ends of the range are accepted; the test above refuses their neighbours 0 and 65.
  for (const char* n : {"1", "64"}) {
    EXPECT_EQ(std::get<Options>(parse({"--max-in-flight", n})).max_in_flight,
              std::stoul(n));
  }
  // "0d" is a valid duration of zero and must not be confused with text that can't be read, which
  // gives no value.
  const std::pair<const char*, long> durations[] = {{"90m", 5400}, {"12h", 43200},
                                                    {"30d", 2592000}, {"0d", 0}};
  for (const auto& [text, seconds] : durations) {
    EXPECT_EQ(regops::parse_duration(text), std::chrono::seconds(seconds)) << text;
  }
  // Refused are an unknown unit, a missing number, a fraction, a sign, a missing unit and empty
  // text.
  for (const char* bad : {"10x", "d", "1.5d", "-1d", "30", ""}) {
    EXPECT_FALSE(regops::parse_duration(bad)) << bad;
  }
}

// An age whose cut-off would wrap the clock made every image "older": the
// largest values an operator may type are refused, naming the option.
TEST(CommandLine, AnAgeOverAHundredYearsIsRefused) {
  // A hundred years count as 36525 days. 5217w is 36519 days and passes, while 5218w is 36526 and
  // does not. The unit decides, not the number of digits: 9999999m is about 6944 days, but
  // 9999999h is over 416000.
  const std::pair<const char*, bool> ages[] = {
      {"0m", true},       {"1m", true},      {"2w", true},        {"5217w", true},
      {"36525d", true},   {"5218w", false},  {"36526d", false},   {"9999999d", false},
      {"20000w", false},  {"150000d", false}, {"9999999m", true}, {"9999999h", false},
  };
  for (const auto& [age, accepted] : ages) {
    auto parsed = parse({"--repository", "r", "--tag", "*", "--older-than", age});
    EXPECT_EQ(std::holds_alternative<Options>(parsed), accepted) << age;
    if (accepted) continue;
    const ParseExit& e = std::get<ParseExit>(parsed);
    EXPECT_EQ(e.status, 2) << age;
    EXPECT_NE(e.output.find(std::string("--older-than takes a duration") ), std::string::npos);
    // The age is repeated as typed, not converted to seconds or days.
    EXPECT_TRUE(e.output.ends_with(std::string(": ") + age + "\n")) << e.output;
  }
}

}  // namespace
}  // namespace regops
