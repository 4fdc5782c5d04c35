// The command line: the option table, the parse, the help and usage texts.
// A help request and a usage error end the process here, with status 0 and 2.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace regops {

struct Options {
  bool debug = false;  // accepted; nothing reads it
  std::optional<std::string> action;
  std::optional<std::string> replicas;  // accepted; nothing reads it
  std::string log_level = "INFO";
  std::optional<std::string> log_file;
  bool dry_run = false;  // show what would be deleted or run, change nothing
  // clear-images without dialogs: the repositories (names or patterns), and
  // the rules for their tags.
  std::vector<std::string> repositories;
  std::vector<std::string> tags;  // --tag patterns
  std::vector<std::string> keep;  // --keep patterns
  std::optional<size_t> keep_last;
  std::optional<std::chrono::seconds> older_than;
  std::string older_than_text;  // as given, for the lines that name the rule
  bool yes = false;   // unchosen tags that share a chosen image may go too
  bool untag = false;  // chosen tags go alone where their images stay
  bool json = false;  // --output json: one JSON record per outcome on stdout
  std::optional<size_t> max_in_flight;  // fixed, instead of adapting to the registry
  bool version = false;                 // print "regops {version}" and exit
};

// The outcome of a parse that does not go on to an action.
struct ParseExit {
  int status;          // 0 for --help, 2 for a usage error
  std::string output;  // for stdout (help) or stderr (usage error)
};

// Parses argv (argv[0] included) into Options, or returns how to exit.
std::variant<Options, ParseExit> parse_command_line(const std::vector<std::string>& args);

// "regops {version}\n", the version CMake's project gives.
std::string version_line();

// Parses the process's command line; prints and exits on help or usage error.
Options setup_argument_parser(int argc, char** argv);

}  // namespace regops
