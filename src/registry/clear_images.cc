#include "registry/clear_images.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/json_reply.h"
#include "common/output.h"
#include "registry/deletion_plan.h"
#include "registry/names.h"
#include "startup/logging.h"

namespace regops {
namespace {

using nlohmann::json;

bool contains_all_marker(const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), ALL_VALUE) != values.end();
}

// A sweep that ends within this shows no window.
constexpr auto kQuietSweep = std::chrono::milliseconds(500);

// Resolves every tag of the repository; nullopt when the operator cancelled.
std::optional<DeletionPlan> plan_deletion(const Registry& registry, const Dialogs& dialogs,
                                          const std::string& repo,
                                          const std::vector<std::string>& tags,
                                          const std::vector<std::string>& chosen) {
  std::string text = fmt::format("Checking {} tags of {}", tags.size(), repo);
  auto started = std::chrono::steady_clock::now();
  bool shown = false;
  auto progress = [&](size_t done, size_t total) {
    if (!dialogs.progress) return true;
    if (!shown && std::chrono::steady_clock::now() - started < kQuietSweep) return true;
    shown = true;
    return dialogs.progress(text, done, total);
  };
  std::optional<std::vector<TagLookup>> lookups =
      resolve_digests(registry, repo, tags, progress);
  if (shown && lookups) dialogs.progress(text, tags.size(), tags.size());
  if (!lookups) return std::nullopt;
  DeletionPlan plan = make_plan(repo, tags, chosen, *lookups);
  size_t along = 0;
  for (const PlannedDeletion& d : plan.deletions) along += d.along.size();
  LOG_DEBUG("Checked {} tags of {}: {} chosen, {} going along, {} unchecked", tags.size(), repo,
            chosen.size(), along, plan.unchecked.size());
  return plan;
}

}  // namespace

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
      LOG_WARNING("Skipping {} with an invalid name: {}", kind,
                  escape_control(item.get_ref<const std::string&>()));
    } else {
      names.push_back(item.get<std::string>());
    }
  }
  return names;
}

void clear_images(const Registry& registry, const Dialogs& dialogs, const ClearOptions& options) {
  json catalog = get_repositories(registry);
  std::vector<std::string> repos = valid_names(
      catalog.value("repositories", json::array()), is_valid_repository, "repository");
  std::optional<std::string> repo = dialogs.single_choice(
      "Select one service", "Choose a service:", make_choice_list(repos));
  if (!repo || repo->empty()) {
    say("Canceled");
    return;
  }
  if (*repo == ALL_VALUE) {
    say("Select a single repository");
    return;
  }

  json reply = get_tags(registry, *repo);
  if (!reply.contains("tags")) {
    throw std::runtime_error("The registry's reply to the tags request for " + *repo +
                             " has no \"tags\"");
  }
  if (reply["tags"].is_null()) {
    say("No tags for image");
    return;
  }
  std::vector<std::string> tags = valid_names(reply["tags"], is_valid_tag, "tag");
  std::optional<std::vector<std::string>> checked = dialogs.multiple_choice(
      "Select Services", "Choose one or more services:", make_choice_list(tags));
  if (!checked || checked->empty()) {
    say("Canceled");
    return;
  }
  const std::vector<std::string>& chosen = contains_all_marker(*checked) ? tags : *checked;
  std::optional<DeletionPlan> plan = plan_deletion(registry, dialogs, *repo, tags, chosen);
  if (!plan) {
    say("Canceled");
    return;
  }
  if (options.dry_run) {
    print_plan(*plan);
    return;
  }
  std::vector<std::string> along = tags_along_entries(*plan);
  if (!along.empty() &&
      !dialogs.confirm("Tags deleted with them",
                       "These tags point at the same images and are deleted too:", along)) {
    say("Canceled");
    return;
  }
  delete_image_tag(registry, registry.url, *repo, chosen, planned_digests(*plan));
}

}  // namespace regops
