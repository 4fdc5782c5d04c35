#include "cleanup/last_listing.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <optional>

#include "cleanup/check_again.h"
#include "cleanup/outcome.h"
#include "cleanup/sweep.h"

namespace regops {
namespace {

// Tags still listed that the run reported deleted, or (after an answer that
// said more than that) was meant to remove, looked up: one that names an
// image again was moved onto it during the run and stays; one that answers
// 404 names no manifest (a registry that untags after it deletes can fail
// halfway) and is said to be dangling.
bool report_still_listed(const Registry& registry, const DeletionPlan& plan,
                         const std::set<std::string>& deleted, const std::set<std::string>& listed,
                         bool doubtful) {
  std::vector<std::string> still;
  for (const std::string& tag : listed) {
    bool meant = deleted.count(tag) ||
                 (doubtful && std::any_of(plan.deletions.begin(), plan.deletions.end(),
                                          [&](const PlannedDeletion& d) {
                                            return d.tag == tag && removes_tag(d.fate);
                                          }));
    if (meant) still.push_back(tag);
  }
  if (still.empty()) return true;
  std::vector<std::string> urls;
  for (const std::string& tag : still) urls.push_back(manifest_url(registry, plan.repo, tag));
  auto heads = send_many_to_registry(registry, "HEAD", urls, {kManifestAccept});
  if (!heads) return false;
  std::map<std::string_view, std::string_view> checked_on;
  for (auto [tag, digest] : checked_tags(plan)) checked_on.emplace(tag, digest);
  bool as_reported = true;
  for (size_t i = 0; i < still.size(); ++i) {
    Transferred& t = (*heads)[i];
    if (!t.error.empty()) continue;
    // Moved: it names another image than the one deleted. One that still
    // names the deleted one is a registry slow to forget, not a move.
    std::optional<std::string> now = t.response.status == 200 ? lookup_of(t).digest : std::nullopt;
    auto was = checked_on.find(still[i]);
    bool moved = now && was != checked_on.end() && *now != was->second;
    if (moved && deleted.count(still[i])) {
      report({Action::kMoved, Reason::kNone, plan.repo, still[i], "", "", "", ""});
      as_reported = false;
    } else if (t.response.status == 404 && doubtful) {
      record(fmt::format("{}:{} is still listed but names no manifest (a dangling tag)",
                         plan.repo, still[i]),
             true);
      as_reported = false;
    }
  }
  return as_reported;
}

}  // namespace

// Tags that were to stay but are gone after the deletions: pushed onto a
// deleted image while the run went on.
bool list_after(const Registry& registry, const DeletionPlan& plan,
                const std::set<std::string>& deleted, bool doubtful) {
  std::vector<std::string> now = list_again(registry, plan.repo);
  std::set<std::string> listed(now.begin(), now.end());
  bool all_there = report_still_listed(registry, plan, deleted, listed, doubtful);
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
