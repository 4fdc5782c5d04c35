#include "registry/clear_images.h"

#include <algorithm>
#include <stdexcept>

#include "common/output.h"
#include "registry/names.h"
#include "startup/logging.h"

namespace regops {
namespace {

using nlohmann::json;

bool contains_all_marker(const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), ALL_VALUE) != values.end();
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
                  escape_control(item.dump()));
    } else if (!is_valid(item.get_ref<const std::string&>())) {
      LOG_WARNING("Skipping {} with an invalid name: {}", kind,
                  escape_control(item.get_ref<const std::string&>()));
    } else {
      names.push_back(item.get<std::string>());
    }
  }
  return names;
}

void clear_images(const Registry& registry, const Dialogs& dialogs) {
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
  delete_image_tag(registry, registry.url, *repo,
                   contains_all_marker(*checked) ? tags : *checked);
}

}  // namespace regops
