/*
 * Runs one clean-up of a single repository from choice to deletion, through dialogs or, when the
 * options carry rules, without asking for the tags. clear_images settles the repository, fetches
 * its tags and settles the chosen ones; plan_deletion then looks up every valid tag, since one
 * that was not chosen may share an image with one that was. A dry run prints the plan; otherwise
 * plan_agreed must accept it before delete_image_tag acts on it. An empty optional from a step
 * means stop without an error, with the reason printed by the step or its caller.
 */
#include "registry/clear_images.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "common/json_reply.h"
#include "common/output.h"
#include "registry/deletion_loop.h"
#include "registry/deletion_plan.h"
#include "registry/image_dates.h"
#include "registry/names.h"
#include "common/logging.h"

namespace regops {
namespace {

using nlohmann::json;

bool contains_all_marker(const std::vector<std::string>& values) {
  // The marker counts wherever it stands in the list, also next to ordinary tags.
  return std::find(values.begin(), values.end(), ALL_VALUE) != values.end();
}

// A sweep that ends within this shows no window.
constexpr auto kQuietSweep = std::chrono::milliseconds(500);

// Resolves every tag of the repository; nullopt when the operator cancelled.
std::optional<DeletionPlan> plan_deletion(const Registry& registry, const Dialogs& dialogs,
                                          const std::string& repo,
                                          const std::vector<std::string>& tags,
                                          const std::vector<std::string>& chosen,
                                          const std::set<std::string>& kept) {
  std::string text = fmt::format("Checking {} tags of {}", tags.size(), repo);
  auto started = std::chrono::steady_clock::now();
  bool shown = false;
  // Null when the caller offers no progress dialog; the sweep then runs unseen and cannot be
  // cancelled.
  Progress window = dialogs.progress ? dialogs.progress(text) : nullptr;
  auto progress = [&](size_t done, size_t total) {
    if (!window) return true;
    // Until the limit has passed the window is not called, so a sweep of 300 ms never shows it.
    // Once shown, it gets each later report, and its false return cancels the sweep.
    if (!shown && std::chrono::steady_clock::now() - started < kQuietSweep) return true;
    shown = true;
    return window(done, total);
  };
  std::optional<Sweep> sweep = resolve_digests(registry, repo, tags, progress);
  // Brings a window that was shown to its full count; after a cancel there is nothing to complete.
  if (shown && sweep) window(tags.size(), tags.size());
  if (!sweep) return std::nullopt;
  DeletionPlan plan = make_plan(repo, tags, chosen, *sweep, kept);
  LOG_DEBUG("Checked {} tags of {}: {} chosen, {} going along, {} unchecked, {} indexes",
            tags.size(), repo, chosen.size(), tags_along(plan), plan.unchecked.size(),
            plan.graph.children.size());
  return plan;
}

}  // namespace

// Keeps the valid names in the order received, duplicates included. Anything but an array, null
// too, gives an empty list; a bad item is logged and skipped, so that one of them does not stop
// the run.
std::vector<std::string> valid_names(const nlohmann::json& list, bool (*is_valid)(std::string_view),
                                     const char* kind) {
  std::vector<std::string> names;
  if (!list.is_array()) return names;
  names.reserve(list.size());
  for (const json& item : list) {
    if (!item.is_string()) {
      LOG_WARNING("Skipping a {} that is not a text: {}", kind,
                  field_text(item));
    } else if (!is_valid(item.get_ref<const std::string&>())) {
      // The rejected name is the registry's text and may hold control characters, so it is escaped
      // before it reaches the log.
      LOG_WARNING("Skipping {} with an invalid name: {}", kind,
                  escape_control(item.get_ref<const std::string&>()));
    } else {
      names.push_back(item.get<std::string>());
    }
  }
  return names;
}

namespace {

std::optional<std::string> pick_repository(const Registry& registry, const Dialogs& dialogs,
                                           const ClearOptions& options) {
  // A repository given in the options skips both the catalog request and the dialog, but must
  // still pass the name check, as it becomes part of request URLs.
  if (options.repository) {
    if (!is_valid_repository(*options.repository)) {
      throw std::runtime_error("Not a repository name: " + escape_control(*options.repository));
    }
    return options.repository;
  }
  json catalog = get_repositories(registry);
  // A reply without "repositories" counts as an empty list.
  std::vector<std::string> repos = valid_names(
      catalog.value("repositories", json::array()), is_valid_repository, "repository");
  std::optional<std::string> repo = dialogs.single_choice(
      "Select one service", "Choose a service:", make_choice_list(repos));
  if (!repo || repo->empty()) {
    say("Canceled");
    return std::nullopt;
  }
  // The tags, digests and plan of a run belong to one repository, so the all marker is turned down
  // here, unlike in pick_tags.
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
                                                  const std::vector<std::string>& tags) {
  if (options.rules) {
    CreatedTimes created;
    // Creation times matter only to keep_last, and only for tags that match the rules; without it
    // choose_tags gets an empty map.
    if (options.rules->keep_last) {
      created = image_created(registry, repo, matching_tags(tags, *options.rules));
    }
    std::vector<std::string> chosen = choose_tags(tags, *options.rules, created);
    if (chosen.empty()) {
      say("No tags match");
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
  // The marker is not a tag and must not reach the plan: if it is checked together with "1.2", the
  // result is the full tag list.
  return contains_all_marker(*checked) ? tags : *checked;
}

// Whether the operator has seen what the plan adds to the chosen tags: the
// tags that go along, the chosen tags an index keeps, the tags not checked.
bool plan_agreed(const Dialogs& dialogs, const ClearOptions& options, const DeletionPlan& plan) {
  std::vector<std::string> entries = confirmation_entries(plan);
  if (entries.empty()) return true;
  if (options.rules) {
    // Kept tags need no consent; tags going along and unchecked ones do.
    bool along = tags_along(plan) > 0, unchecked = !plan.unchecked.empty();
    // A run by the rules never opens the dialog below. With no tags along, 2 unchecked and no
    // --yes, it prints the plan and one reason, then refuses.
    if (options.yes || (!along && !unchecked)) return true;
    print_plan(plan);
    if (along) say("Tags not chosen would be deleted too; add --yes to go on");
    if (unchecked) say("Tags not chosen could not be checked; add --yes to go on");
    return false;
  }
  if (dialogs.confirm("Tags deleted with them",
                      "These tags point at the same images and are deleted too:", entries)) {
    return true;
  }
  say("Canceled");
  return false;
}

}  // namespace

// Returns 0 when the operator cancels or nothing is to be done, and in dialog runs even if some
// deletions failed. Only a run by the rules returns 1, when consent is missing or the deletion did
// not finish. Errors such as an invalid repository name are thrown.
int clear_images(const Registry& registry, const Dialogs& dialogs, const ClearOptions& options) {
  std::optional<std::string> repo = pick_repository(registry, dialogs, options);
  if (!repo) return 0;
  json reply = get_tags(registry, *repo);
  // A missing "tags" is a malformed reply and an error, while a null one below means a repository
  // without tags.
  if (!reply.contains("tags")) {
    throw std::runtime_error("The registry's reply to the tags request for " + *repo +
                             " has no \"tags\"");
  }
  if (reply["tags"].is_null()) {
    say("No tags for image");
    return 0;
  }
  std::vector<std::string> tags = valid_names(reply["tags"], is_valid_tag, "tag");
  std::optional<std::vector<std::string>> chosen =
      pick_tags(registry, dialogs, options, *repo, tags);
  if (!chosen) return 0;
  // A run by the rules shows no window, so that it needs no terminal.
  Dialogs shown = dialogs;
  if (options.rules) shown.progress = nullptr;
  // Stays empty in a dialog run, where no rules say what to keep.
  std::set<std::string> kept;
  if (options.rules) kept = kept_tags(tags, *options.rules, *chosen);
  std::optional<DeletionPlan> plan = plan_deletion(registry, shown, *repo, tags, *chosen, kept);
  if (!plan) {
    say("Canceled");
    return 0;
  }
  // Comes before plan_agreed, so a dry run asks for no consent and sends no deletion.
  if (options.dry_run) {
    print_plan(*plan);
    return 0;
  }
  // Refusal is a failure for an unattended run but an ordinary choice in the dialog.
  if (!plan_agreed(dialogs, options, *plan)) return options.rules ? 1 : 0;
  bool finished = delete_image_tag(registry, *plan);
  // cron and CI must notice a clean-up that did not finish.
  return options.rules && !finished ? 1 : 0;
}

}  // namespace regops
