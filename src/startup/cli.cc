/*
 * Turns the words of the command line into an Options value, or into a ParseExit with the text and
 * status to end with. The kOptions table feeds the usage line, the help text and the CLI11
 * registration. parse_command_line lets CLI11 split the words, then checks values as text,
 * converts them, and last refuses combinations that make no sense. It neither prints nor exits, so
 * choose_output in app.cc can call it early, before setup_argument_parser parses the same words
 * again and acts on the result.
 */
#include "startup/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "build_config.h"
#include "cleanup/tag_rules.h"
#include "net/in_flight.h"
#include "common/logging.h"

namespace regops {
namespace {

constexpr const char* kProgram = "regops";
constexpr const char* kDescription =
    "A simple HTTP client with multiple methods for maintaining a private registry.";
constexpr const char* kLevelChoice = "{DEBUG,INFO,WARNING,ERROR,CRITICAL}";

// The options in their declared order; the forms in the order they are shown.
struct OptionSpec {
  const char* forms;  // for CLI11, e.g. "--log-level,-L"
  const char* shown;  // for the help text
  const char* value;  // the value's name, or nullptr for a switch
  const char* help;
};

// parse_command_line picks entries by position, kOptions[0] to kOptions[16], so an entry inserted
// in the middle shifts the later ones onto the wrong variables unless the indices there move too.
// A new row shows in the help at once, but is accepted only after its own add_option or add_flag
// call.
constexpr OptionSpec kOptions[] = {
    {"-h,--help", "-h, --help", nullptr, "show this help message and exit"},
    {"-D,--debug", "-D, --debug", nullptr, "Enable debug mode (accepted, no effect)"},
    {"-a,--action", "-a, --action", "ACTION", "Action to perform"},
    {"-r,--replicas", "-r, --replicas", "REPLICAS",
     "Number of VM replicas to create (accepted, no effect)"},
    {"--log-level,-L", "--log-level, -L", kLevelChoice,
     "Logging level: DEBUG, INFO, WARNING, ERROR, CRITICAL"},
    {"--log-file,-F", "--log-file, -F", "LOG_FILE",
     "Log file path. If not set, logs to stdout."},
    {"-n,--dry-run", "-n, --dry-run", nullptr,
     "Show what would be deleted or run, and change nothing"},
    {"--repository", "--repository", "PATTERN",
     "clear-images: the repository, instead of its dialog; with --tag, every repository "
     "of the catalog matching this shell pattern (repeatable)"},
    {"--tag", "--tag", "PATTERN",
     "clear-images: delete the tags matching this shell pattern (repeatable); with "
     "--repository, no dialog is shown"},
    {"--keep", "--keep", "PATTERN",
     "clear-images: keep the tags matching this pattern (repeatable); keep wins"},
    {"--keep-last", "--keep-last", "N",
     "clear-images: keep the N newest images of the tags --tag chose"},
    {"--yes", "--yes", nullptr,
     "clear-images: also delete unchosen tags that share an image with a chosen tag"},
    {"--older-than", "--older-than", "DURATION",
     "clear-images: of the tags --tag chose, delete only images made longer ago (90m, 12h, "
     "30d, 2w)"},
    {"--output", "--output", "{text,json}",
     "clear-images: json prints one JSON record per outcome on stdout, everything else on "
     "stderr"},
    {"--untag", "--untag", nullptr,
     "clear-images: remove the chosen tags alone; an image goes only when no tag or index "
     "still uses it"},
    {"--max-in-flight", "--max-in-flight", "N",
     "clear-images: send at most N requests to the registry at once (1 to 64), instead of "
     "adapting to it"},
    {"--version", "--version", nullptr, "show the version and exit"},
};

// What regops reads from the environment, for the end of the help text.
constexpr std::pair<const char*, const char*> kEnvironment[] = {
    {"VAULT_ADDR", "Vault's address (default " REGOPS_DEFAULT_VAULT_ADDR ")"},
    {"VAULT_TOKEN", "the Vault token; without it regops asks for one"},
    {"VAULT_CACERT, VAULT_CAPATH", "CA certificates trusted for Vault"},
    {"VAULT_CLIENT_CERT, VAULT_CLIENT_KEY", "a client certificate for Vault"},
    {"VAULT_NAMESPACE", "the Vault Enterprise or HCP namespace"},
    {"SSL_CERT_FILE", "CA certificates for every https request, instead of the system's"},
    {"REGOPS_REGISTRY_URL",
     "the registry, https://host[:port] (default " REGOPS_DEFAULT_REGISTRY_URL ")"},
    {"REGOPS_SECOND_REGISTRY",
     "build-and-push's second registry, host[:port] (default " REGOPS_DEFAULT_SECOND_REGISTRY
     ")"},
    {"REGOPS_TOKEN_HOSTS", "token services trusted with the registry credentials, comma-separated"},
};

std::string usage_line() {
  std::string line = fmt::format("usage: {}", kProgram);
  for (const OptionSpec& o : kOptions) {
    std::string_view forms = o.forms;
    // The usage line shows the form before the first comma: "-a,--action" becomes [-a ACTION],
    // while "--log-level,-L" appears under its long name. Without a comma, find gives npos and the
    // whole form is kept.
    std::string_view first = forms.substr(0, forms.find(','));
    line += o.value ? fmt::format(" [{} {}]", first, o.value) : fmt::format(" [{}]", first);
  }
  return line + "\n";
}

// One check made on a value after CLI11 has parsed. The pointers refer to options and strings
// local to parse_command_line, so a row must not outlive that call.
struct ValueCheck {
  CLI::Option* option;
  const std::string* value;
  const char* takes;
  bool (*valid)(const std::string&);
};

bool is_level_name(const std::string& value) {
  return std::find(std::begin(kLevelNames), std::end(kLevelNames), value) !=
         std::end(kLevelNames);
}

// Uses the parser that later converts the value, so a duration that passes here has a result
// there.
bool is_duration(const std::string& value) { return parse_duration(value).has_value(); }

bool is_output_format(const std::string& value) { return value == "text" || value == "json"; }

// Decimal digits only, small enough for a count.
bool is_count(const std::string& value) {
  // Nine digits keep the number at 999999999 or below, so the later std::stoul and std::stoull
  // calls cannot throw. A sign, a blank or an empty text fails.
  return !value.empty() && value.size() <= 9 &&
         value.find_first_not_of("0123456789") == std::string::npos;
}

bool is_in_flight(const std::string& value) {
  // is_count has to come first, as it leaves std::stoul only digits to read. The length limit
  // refuses 064, although 64 is accepted.
  return is_count(value) && value.size() <= 2 && std::stoul(value) >= kMinInFlight &&
         std::stoul(value) <= kMaxInFlight;
}

std::string help_text() {
  std::string text = usage_line() + "\n" + kDescription + "\n\noptions:\n";
  for (const OptionSpec& o : kOptions) {
    std::string forms = o.value ? fmt::format("{} {}", o.shown, o.value) : o.shown;
    // "-r, --replicas REPLICAS" has 23 characters and shares the line with its help. The list of
    // log levels is too long, so its help moves to the next line, indented by 28 to the same
    // column.
    if (forms.size() <= 24) {
      text += fmt::format("  {:<24}  {}\n", forms, o.help);
    } else {
      text += fmt::format("  {}\n  {:<24}  {}\n", forms, "", o.help);
    }
  }
  text += "\nenvironment:\n";
  for (const auto& [name, meaning] : kEnvironment) text += fmt::format("  {}\n      {}\n", name, meaning);
  return text + fmt::format("\n{} {}\n", kProgram, REGOPS_VERSION);
}

// Options that make sense only with others: what is missing, or null.
const char* combination_refused(const Options& opts) {
  if (!opts.tags.empty() && opts.repositories.empty()) return "--tag needs --repository";
  // keep_last and older_than are tested for being given, not for their value, so --keep-last 0
  // without --tag is refused too.
  if ((!opts.keep.empty() || opts.keep_last || opts.older_than) && opts.tags.empty()) {
    return "--keep, --keep-last and --older-than need --tag";
  }
  if (opts.untag && opts.tags.empty()) return "--untag needs --tag";
  // A single plain name may stand without --tag, as it only replaces the repository dialog. Two
  // names, or one with a wildcard, are accepted only with tag patterns.
  bool many = opts.repositories.size() > 1 ||
              (opts.repositories.size() == 1 && has_wildcard(opts.repositories[0]));
  if (many && opts.tags.empty()) {
    return "--repository with a pattern, or more than one, needs --tag";
  }
  return nullptr;
}

}  // namespace

std::variant<Options, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Options opts;
  // Text lands in plain strings first and reaches the optional fields only when the option was
  // given, so an absent option stays nullopt. Counts and durations are read as text too, which
  // leaves bad values to the checks below.
  std::string action, replicas, log_file;
  CLI::App app{kDescription, kProgram};
  app.set_help_flag(kOptions[0].forms, kOptions[0].help);
  app.add_flag(kOptions[1].forms, opts.debug, kOptions[1].help);
  CLI::Option* action_opt = app.add_option(kOptions[2].forms, action, kOptions[2].help);
  CLI::Option* replicas_opt = app.add_option(kOptions[3].forms, replicas, kOptions[3].help);
  CLI::Option* level_opt = app.add_option(kOptions[4].forms, opts.log_level, kOptions[4].help);
  CLI::Option* file_opt = app.add_option(kOptions[5].forms, log_file, kOptions[5].help);
  app.add_flag(kOptions[6].forms, opts.dry_run, kOptions[6].help);
  CLI::Option* repository_opt =
      app.add_option(kOptions[7].forms, opts.repositories, kOptions[7].help);
  CLI::Option* tag_opt = app.add_option(kOptions[8].forms, opts.tags, kOptions[8].help);
  CLI::Option* keep_opt = app.add_option(kOptions[9].forms, opts.keep, kOptions[9].help);
  std::string keep_last;
  CLI::Option* keep_last_opt = app.add_option(kOptions[10].forms, keep_last, kOptions[10].help);
  app.add_flag(kOptions[11].forms, opts.yes, kOptions[11].help);
  std::string older_than, output = "text";
  CLI::Option* older_opt = app.add_option(kOptions[12].forms, older_than, kOptions[12].help);
  CLI::Option* output_opt = app.add_option(kOptions[13].forms, output, kOptions[13].help);
  app.add_flag(kOptions[14].forms, opts.untag, kOptions[14].help);
  std::string max_in_flight;
  CLI::Option* in_flight_opt =
      app.add_option(kOptions[15].forms, max_in_flight, kOptions[15].help);
  app.add_flag(kOptions[16].forms, opts.version, kOptions[16].help);

  // A repeated option keeps its last value, as command-line users expect;
  // the patterns add up.
  for (CLI::Option* o : app.get_options()) {
    // TakeLast would reduce --tag a --tag b to b alone, so the three pattern options are left out.
    if (o != tag_opt && o != keep_opt && o != repository_opt) {
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
  // CLI11 takes the words last first, without the program name (which an
  // empty argv does not even have).
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The program name came first and is now last: regops --tag a has become a, --tag, regops, and
  // a, --tag is what goes on.
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must stand first; behind the general
    // one, a help request would end as a usage error with status 2.
    return ParseExit{0, help_text()};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, fmt::format("{}{}: error: {}\n", usage_line(), kProgram, e.what())};
  }
  // A refused value names its option and what it takes.
  const ValueCheck checks[] = {
      {level_opt, &opts.log_level, "one of DEBUG, INFO, WARNING, ERROR, CRITICAL",
       is_level_name},
      {keep_last_opt, &keep_last, "a whole number of 0 or more", is_count},
      {older_opt, &older_than, "a duration such as 90m, 12h, 30d or 2w, of at most 100 years",
       is_duration},
      {output_opt, &output, "text or json", is_output_format},
      {in_flight_opt, &max_in_flight, "a whole number from 1 to 64", is_in_flight},
  };
  // Options not given are skipped: keep_last, for one, is still empty then and is_count would
  // refuse it. For --keep-last x the message ends in "--keep-last takes a whole number of 0 or
  // more: x".
  for (const ValueCheck& c : checks) {
    if (c.option->count() && !c.valid(*c.value)) {
      return ParseExit{2, fmt::format("{}{}: error: {} takes {}: {}\n", usage_line(), kProgram,
                                      c.option->get_name(), c.takes, *c.value)};
    }
  }
  if (action_opt->count()) opts.action = action;
  if (replicas_opt->count()) opts.replicas = replicas;
  if (file_opt->count()) opts.log_file = log_file;
  if (keep_last_opt->count()) opts.keep_last = std::stoull(keep_last);
  if (older_opt->count()) {
    opts.older_than = parse_duration(older_than);
    opts.older_than_text = older_than;
  }
  if (in_flight_opt->count()) opts.max_in_flight = std::stoul(max_in_flight);
  opts.json = output == "json";
  // This comes last because combination_refused reads keep_last and older_than, which are unset
  // until the conversions above have run.
  if (const char* message = combination_refused(opts)) {
    return ParseExit{2, fmt::format("{}{}: error: {}\n", usage_line(), kProgram, message)};
  }
  return opts;
}

std::string version_line() { return fmt::format("{} {}\n", kProgram, REGOPS_VERSION); }

Options setup_argument_parser(int argc, char** argv) {
  auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* done = std::get_if<ParseExit>(&parsed)) {
    std::fputs(done->output.c_str(), done->status == 0 ? stdout : stderr);
    std::fflush(stdout);
    // std::exit does not unwind the stack, so objects that live in run, such as its HttpClient,
    // are not destroyed on this path.
    std::exit(done->status);
  }
  return std::get<Options>(parsed);
}

}  // namespace regops
