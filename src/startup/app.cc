#include "startup/app.h"

#include <signal.h>
#include <sys/resource.h>

#include <iostream>

#include <fmt/core.h>
#include <stdexcept>

#include "images/build_images.h"
#include "common/credentials.h"
#include "term/dialog.h"
#include "net/http.h"
#include "term/output.h"
#include "common/settings.h"
#include "cleanup/clear_images.h"
#include "cleanup/outcome.h"
#include "startup/cli.h"
#include "common/logging.h"
#include "startup/vault.h"

namespace regops {
namespace {

// Whole decimal number, white space around it ignored.
std::optional<long> parse_menu_number(const std::string& line) {
  // Trims both ends first, so " 2 \r" is read as 2, while a line of blanks alone gives nullopt.
  size_t b = line.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::nullopt;
  size_t e = line.find_last_not_of(" \t\r\n\v\f");
  std::string s = line.substr(b, e - b + 1);
  size_t digits = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign without digits is no number. With at most 18 characters the value fits a 64-bit long,
  // so std::stol() below cannot throw.
  if (digits == s.size() || s.size() > 18) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return std::stol(s);
}

// A core file would hold the token and the password.
void forbid_core_files() {
  // Sets the soft and the hard limit, so an unprivileged process cannot raise it again later;
  // child processes inherit it.
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

ClearOptions clear_options(const Options& options) {
  ClearOptions clear{.dry_run = options.dry_run, .repositories = options.repositories};
  if (!options.tags.empty()) {
    clear.rules = TagRules{options.tags, options.keep, options.keep_last, options.older_than,
                           options.older_than_text};
  }
  clear.yes = options.yes;
  clear.untag = options.untag;
  return clear;
}

// --output json must be known before the first line ("Connected to Vault"),
// which then goes to stderr; the options are acted on after the Vault step.
// --version needs no secret: it is answered before the Vault step too.
void choose_output(int argc, char** argv) {
  auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* options = std::get_if<Options>(&parsed); options && options->version) {
    std::fputs(version_line().c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  bool json = std::holds_alternative<Options>(parsed) && std::get<Options>(parsed).json;
  lines_to_stderr(json);
  report_as_json(json);
}

}  // namespace

std::optional<std::string> select_action_interactively(std::istream& in) {
  say("Possible actions: ");
  for (size_t i = 0; i < std::size(actions); ++i) say(" > {}. {}", i + 1, actions[i]);
  std::fputs("\nSelect action to perform: ", stdout);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(in, line)) {
    throw std::runtime_error("No action selected: standard input ended at the menu");
  }
  std::optional<long> n = parse_menu_number(line);
  // Checked before the index is formed, because the parser also lets zero and negative numbers
  // through. With two entries, "2" gives actions[1], "clear-images", while "0" and "3" are
  // refused.
  if (!n || *n < 1 || *n > static_cast<long>(std::size(actions))) {
    say("Invalid selection. Exiting.");
    return std::nullopt;
  }
  return actions[*n - 1];
}

int dispatch(const std::string& action,
             const std::map<std::string, ActionHandler>& handlers) {
  auto it = handlers.find(action);
  if (it == handlers.end()) {
    say("Unsupported action");
    // stdout keeps its one line; the way on goes beside it.
    std::string known;
    for (const auto& [name, handler] : handlers) known += (known.empty() ? "" : ", ") + name;
    emit_error_line("The actions are " + known + ", written as shown");
    return 1;
  }
  return it->second();
}

int run(int argc, char** argv) {
  forbid_core_files();
  // A reader that goes away (`regops … | head`) is noticed as EPIPE, so that
  // a clean-up can still log what it deleted before it ends (as 141).
  signal(SIGPIPE, SIG_IGN);
  choose_output(argc, argv);
  init_settings(load_settings());
  HttpClient http;
  init_credentials({USERNAME, obtain_registry_password(http),
                    fmt::format("the secret {}/{}, field {}", kVaultMount, TOKEN_PATH,
                                kSecretField)});

  Options options = setup_argument_parser(argc, argv);
  setup_logging(options.log_level, options.log_file);
  LOG_INFO("script started");

  if (!options.action) {
    options.action = select_action_interactively(std::cin);
    if (!options.action) return 1;
  }
  const std::map<std::string, ActionHandler> action_handlers = {
      {"build-and-push",
       [&options] {
         build_images({{settings().registry_host, settings().second_registry},
                       &credentials()},
                      newt_dialogs(), options.dry_run);
         return 0;
       }},
      {"clear-images",
       [&http, &options] {
         if (options.max_in_flight) http.in_flight().fix(*options.max_in_flight);
         describe_to_debug_log(http);
         int status = clear_images(
             {settings().registry_url, &credentials(), settings().ca_file, &http,
              settings().token_hosts},
             newt_dialogs(), clear_options(options));
         log_connections(http);
         return status;
       }},
  };
  return dispatch(*options.action, action_handlers);
}

}  // namespace regops
