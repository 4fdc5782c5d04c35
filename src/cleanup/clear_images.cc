#include "cleanup/clear_images.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "common/interrupt.h"
#include "common/json_reply.h"
#include "common/output.h"
#include "cleanup/deletion_loop.h"
#include "cleanup/deletion_plan.h"
#include "cleanup/image_dates.h"
#include "cleanup/read_ahead.h"
#include "registry/names.h"
#include "cleanup/outcome.h"
#include "common/logging.h"
#include "common/text.h"

namespace regops {
namespace {

using nlohmann::json;

bool contains_all_marker(const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), ALL_VALUE) != values.end();
}

// Resolves every tag of the repository, unless that was read ahead; nullopt
// when the operator cancelled.
std::optional<DeletionPlan> plan_deletion(const Registry& registry, const Dialogs& dialogs,
                                          const std::string& repo,
                                          const std::vector<std::string>& tags,
                                          const std::vector<std::string>& chosen,
                                          const std::set<std::string>& kept, bool untag,
                                          std::optional<Sweep> sweep) {
  if (!sweep || sweep->lookups.size() != tags.size()) {
    std::string text =
        fmt::format("Checking {} of {}", counted(tags.size(), "tag", "tags"), repo);
    Progress window = dialogs.progress ? after_quiet_start(dialogs.progress(text)) : nullptr;
    sweep = resolve_digests(registry, repo, tags, window);
    if (window) window(tags.size(), tags.size());
  }
  if (!sweep) return std::nullopt;
  DeletionPlan plan = make_plan(repo, tags, chosen, std::move(*sweep), kept, untag);
  LOG_DEBUG("Checked {} of {}: {} chosen, {} going along, {} unchecked, {}",
            counted(tags.size(), "tag", "tags"), repo, chosen.size(), tags_along(plan),
            plan.unchecked.size(), counted(plan.graph.children.size(), "index", "indexes"));
  return plan;
}


std::vector<std::string> catalog_names(const Registry& registry) {
  json catalog = get_repositories(registry);
  return valid_names(catalog.value("repositories", json::array()), is_valid_repository,
                     "repository");
}

// The repositories to clean: names as given (a name matches itself, with no
// catalog request), or, when any is a pattern, every repository of the
// catalog that one matches, in the catalog's order.
std::vector<std::string> matching_repositories(const Registry& registry,
                                               const std::vector<std::string>& patterns) {
  std::vector<std::string> names, matched;
  for (const std::string& p : patterns) {
    if (has_wildcard(p)) continue;
    if (!is_valid_repository(p)) throw std::runtime_error("Not a repository name: " + escape_control(p));
    if (std::find(names.begin(), names.end(), p) == names.end()) names.push_back(p);
  }
  if (names.size() == patterns.size()) return names;
  std::set<std::string> listed;
  for (std::string& repo : catalog_names(registry)) {
    listed.insert(repo);
    if (matches_any(patterns, repo)) matched.push_back(std::move(repo));
  }
  for (const std::string& n : names) {
    if (!listed.count(n)) matched.push_back(n);  // named, though the catalog has it not
  }
  return matched;
}

std::optional<std::string> pick_repository(const Registry& registry, const Dialogs& dialogs) {
  std::vector<std::string> repos = catalog_names(registry);
  std::optional<std::string> repo = dialogs.single_choice(
      "Select one service", "Choose a service:", make_choice_list(repos));
  if (!repo || repo->empty()) {
    say("Canceled");
    return std::nullopt;
  }
  if (*repo == ALL_VALUE) {
    say("Select a single repository");
    return std::nullopt;
  }
  return repo;
}

// The tags to delete, by the rules or from the dialog; nullopt when there is
// nothing to do (the reason is printed).
std::optional<std::vector<std::string>> pick_tags(const Registry& registry,
                                                  const Dialogs& dialogs,
                                                  const ClearOptions& options,
                                                  const std::string& repo,
                                                  const std::vector<std::string>& tags,
                                                  CreatedTimes& created, bool dated) {
  if (options.rules) {
    if (needs_dates(*options.rules)) {
      if (!dated) created = image_created(registry, repo, matching_tags(tags, *options.rules));
      for (const std::string& tag : undated_tags(tags, *options.rules, created)) {
        report({Action::kKept, Reason::kUndated, repo, tag, "", "", "", ""});
      }
    }
    std::vector<std::string> chosen = choose_tags(tags, *options.rules, created);
    if (chosen.empty()) {
      if (options.repositories.size() == 1 && !has_wildcard(options.repositories[0])) {
        say("No tags match");
      }
      return std::nullopt;
    }
    return chosen;
  }
  std::optional<std::vector<std::string>> checked = dialogs.multiple_choice(
      "Select Services", "Choose one or more services:", make_choice_list(tags));
  if (!checked || checked->empty()) {
    say("Canceled");
    return std::nullopt;
  }
  return contains_all_marker(*checked) ? tags : *checked;
}

// The third dialog's text: says what its first entries are.
std::string confirmation_text(const Additions& a) {
  if (!a.deleted_too.empty()) return "These tags point at the same images and are deleted too:";
  if (!a.kept.empty()) return "These chosen tags stay:";
  return "Tags not chosen could not be checked; they may share a chosen image:";
}

// The entries under that text; kept tags get words of their own when they
// follow tags that are deleted.
std::vector<std::string> confirmation_list(const Additions& a) {
  std::vector<std::string> list = a.deleted_too;
  if (!a.deleted_too.empty() && !a.kept.empty()) list.push_back("These chosen tags stay:");
  list.insert(list.end(), a.kept.begin(), a.kept.end());
  if (!a.unchecked.empty()) list.push_back(a.unchecked);
  return list;
}

// The third dialog; where tags would go along, its third button untags
// instead, and the plan is decided again that way.
bool confirmed(const Dialogs& dialogs, DeletionPlan& plan, const Additions& a) {
  std::string title = a.deleted_too.empty() ? "Before deleting" : "Tags deleted with them";
  std::string text = confirmation_text(a);
  if (tags_along(plan) == 0 || !dialogs.confirm_or) {
    return dialogs.confirm(title, text, confirmation_list(a));
  }
  Answer answer = dialogs.confirm_or(title, text, confirmation_list(a), "Untag");
  if (answer == Answer::kThird) decide_untag(plan, true);
  return answer != Answer::kCancel;
}

// Whether the operator has seen what the plan adds to the chosen tags: the
// tags that go along, the chosen tags an index keeps, the tags not checked.
bool plan_agreed(const Dialogs& dialogs, const ClearOptions& options, DeletionPlan& plan) {
  std::vector<std::string> entries = confirmation_entries(plan);
  if (entries.empty()) return true;
  if (options.rules) {
    // Kept tags need no consent; tags going along and unchecked ones do.
    bool along = tags_along(plan) > 0, unchecked = !plan.unchecked.empty();
    if (options.yes || (!along && !unchecked)) return true;
    print_plan(plan);
    if (along) record("Tags not chosen would be deleted too; add --yes to go on", true);
    if (unchecked) record("Tags not chosen could not be checked; add --yes to go on", true);
    return false;
  }
  Additions a = additions(plan);
  if (!a.deletes_anything) {
    // Every chosen tag stays: there is nothing to agree to.
    dialogs.confirm("Nothing to delete", "Every chosen tag stays:", entries);
    say("Canceled");
    return false;
  }
  if (confirmed(dialogs, plan, a)) return true;
  say("Canceled");
  return false;
}

// The last line of an interrupted run, and its exit status: what a shell
// reports for the signal, or an interactive run's when the operator pressed
// Esc.
int report_interruption(size_t not_deleted) {
  record(fmt::format("Interrupted: {} not deleted",
                     counted(not_deleted, "chosen tag was", "chosen tags were")),
         true);
  int sig = interrupted();
  return sig == kOperatorStop ? 0 : exit_status_for(sig);
}

// From the sweep to the last deletion, a signal or a closed stdout lets the
// requests in flight answer and every outcome be reported first.
int plan_and_delete(const Registry& registry, const Dialogs& dialogs,
                    const ClearOptions& options, const std::string& repo,
                    const std::vector<std::string>& tags, const std::vector<std::string>& chosen,
                    CreatedTimes created, std::optional<Sweep> sweep) {
  InterruptWatch watch;
  // A run by the rules shows no window, so that it needs no terminal; a line
  // on stderr when that is one.
  Dialogs shown = dialogs;
  if (options.rules) shown.progress = status_line;
  std::set<std::string> kept;
  if (options.rules) kept = kept_tags(tags, *options.rules, chosen);
  std::optional<DeletionPlan> plan =
      plan_deletion(registry, shown, repo, tags, chosen, kept, options.untag, std::move(sweep));
  if (interrupted() && interrupted() != kOperatorStop) return report_interruption(chosen.size());
  if (!plan) {
    say("Canceled");
    return 0;
  }
  plan->created = std::move(created);
  if (options.dry_run) {
    print_plan(*plan);
    return 0;
  }
  if (!plan_agreed(dialogs, options, *plan)) return options.rules ? 1 : 0;
  LoopHooks hooks{[&](DeletionPlan& p) { return plan_agreed(dialogs, options, p); },
                  [&](const std::string& tag) {
                    return options.rules && matches_any(options.rules->keep, tag);
                  },
                  shown.progress};
  LoopResult result = delete_image_tag(registry, *plan, hooks);
  if (interrupted()) return report_interruption(result.not_deleted);
  if (!result.agreed) return options.rules ? 1 : 0;
  // cron and CI must notice a clean-up that did not finish.
  return options.rules && !result.finished ? 1 : 0;
}

// One repository's clean-up: its tags, the chosen ones, the plan, the
// deletion; from what was read ahead, where it was.
int clear_repository(const Registry& registry, const Dialogs& dialogs,
                     const ClearOptions& options, const std::string& repo,
                     ReadAhead ahead = {}) {
  if (ahead.failure) std::rethrow_exception(ahead.failure);
  json reply = ahead.listing.is_null() ? get_tags(registry, repo) : std::move(ahead.listing);
  if (!reply.contains("tags")) {
    throw std::runtime_error("The registry's reply to the tags request for " + repo +
                             " has no \"tags\"");
  }
  if (reply["tags"].is_null()) {
    say("No tags for image");
    return 0;
  }
  std::vector<std::string> tags = valid_names(reply["tags"], is_valid_tag, "tag");
  reply = json();  // the names are held once, in `tags`
  CreatedTimes created = ahead.created.value_or(CreatedTimes{});
  std::optional<std::vector<std::string>> chosen =
      pick_tags(registry, dialogs, options, repo, tags, created, ahead.created.has_value());
  if (!chosen) return 0;
  return plan_and_delete(registry, dialogs, options, repo, tags, *chosen, std::move(created),
                         std::move(ahead.sweep));
}

}  // namespace

int clear_images(const Registry& registry, const Dialogs& dialogs, const ClearOptions& options) {
  if (!options.rules) {
    // The tags dialog: one repository, named or picked.
    std::optional<std::string> repo =
        options.repositories.empty()
            ? pick_repository(registry, dialogs)
            : std::optional(matching_repositories(registry, options.repositories).at(0));
    return repo ? clear_repository(registry, dialogs, options, *repo) : 0;
  }
  reset_tally();
  // A run over many repositories reports what it did up to a signal, too.
  InterruptWatch watch;
  std::vector<std::string> repos = matching_repositories(registry, options.repositories);
  std::optional<Reader> reader;
  if (repos.size() > 1) reader.emplace(registry, repos, *options.rules);
  int status = 0;
  for (const std::string& repo : repos) {
    if (interrupted()) return report_interruption(0);
    int done = clear_repository(registry, dialogs, options, repo,
                                reader ? reader->next() : ReadAhead{});
    if (interrupted()) return done;
    // One repository's failure is reported; the next one still runs.
    status = std::max(status, done);
  }
  if (options.rules) report_summary(repos.size(), options.dry_run);
  return status;
}

}  // namespace regops
