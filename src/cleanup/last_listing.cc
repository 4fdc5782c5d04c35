#include "cleanup/last_listing.h"

#include <fmt/core.h>

#include <algorithm>

#include "cleanup/check_again.h"
#include "cleanup/outcome.h"

namespace regops {
namespace {

// Tags the run removed, or was meant to, that are still listed: those whose
// lookup answers 404 name no manifest (a registry that untags after it
// deletes can fail halfway), and are said to be dangling.
bool report_dangling(const Registry& registry, const DeletionPlan& plan,
                     const std::set<std::string>& deleted, const std::set<std::string>& listed) {
  std::vector<std::string> still;
  for (const std::string& tag : listed) {
    bool meant = deleted.count(tag) || std::any_of(plan.deletions.begin(), plan.deletions.end(),
                                                   [&](const PlannedDeletion& d) {
                                                     return d.tag == tag && removes_tag(d.fate);
                                                   });
    if (meant) still.push_back(tag);
  }
  if (still.empty()) return true;
  std::vector<std::string> urls;
  for (const std::string& tag : still) urls.push_back(manifest_url(registry, plan.repo, tag));
  auto heads = send_many_to_registry(registry, "HEAD", urls, {kManifestAccept});
  if (!heads) return false;
  bool none = true;
  for (size_t i = 0; i < still.size(); ++i) {
    const Transferred& t = (*heads)[i];
    if (!t.error.empty() || t.response.status != 404) continue;
    record(fmt::format("{}:{} is still listed but names no manifest (a dangling tag)", plan.repo,
                       still[i]),
           true);
    none = false;
  }
  return none;
}

}  // namespace

// Tags that were to stay but are gone after the deletions: pushed onto a
// deleted image while the run went on.
bool list_after(const Registry& registry, const DeletionPlan& plan,
                const std::set<std::string>& deleted, bool doubtful) {
  std::vector<std::string> now = list_again(registry, plan.repo);
  std::set<std::string> listed(now.begin(), now.end());
  bool all_there = !doubtful || report_dangling(registry, plan, deleted, listed);
  for (const std::string& tag : known_tags(plan)) {
    if (deleted.count(tag) || listed.count(tag)) continue;
    // A dangling tag named no image: whatever removed it, no deletion took it.
    if (std::find(plan.dangling.begin(), plan.dangling.end(), tag) != plan.dangling.end()) continue;
    bool chosen_and_gone = std::any_of(
        plan.deletions.begin(), plan.deletions.end(),
        [&](const PlannedDeletion& d) { return d.tag == tag && removes_tag(d.fate); });
    if (chosen_and_gone) continue;
    report({Action::kVanished, Reason::kNone, plan.repo, tag, "", "", "", ""});
    all_there = false;
  }
  return all_there;
}

}  // namespace regops
