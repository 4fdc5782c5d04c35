#include "cleanup/plan_steps.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace regops::plan_steps {

namespace {

// The chosen tags to be deleted, in the order in which what goes with an
// image is named under them: those still on the image they were checked on
// first, then those that moved onto it.
std::vector<PlannedDeletion*> namers(DeletionPlan& plan) {
  std::vector<PlannedDeletion*> out;
  for (bool moved : {false, true}) {
    for (PlannedDeletion& d : plan.deletions) {
      if (d.fate == Fate::kDelete && d.details().moved_from.empty() != moved) out.push_back(&d);
    }
  }
  return out;
}

// The chosen tags' names, sorted.
std::vector<std::string_view> chosen_names(const DeletionPlan& plan) {
  std::vector<std::string_view> out;
  out.reserve(plan.deletions.size());
  for (const PlannedDeletion& d : plan.deletions) out.push_back(d.tag);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Unchosen tags on a deleted image, named under the first chosen tag on it.
// Sorted vectors rather than trees: a plan may hold 100,000 chosen tags.
void name_tags_along(DeletionPlan& plan) {
  for (PlannedDeletion& d : plan.deletions) d.clear_details(&PlannedDeletion::Details::along);
  std::vector<std::string_view> chosen = chosen_names(plan);
  std::vector<std::pair<std::string_view, PlannedDeletion*>> first_on_digest;
  for (PlannedDeletion* d : namers(plan)) first_on_digest.emplace_back(*d->lookup.digest, d);
  auto by_digest = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(first_on_digest.begin(), first_on_digest.end(), by_digest);
  for (auto [tag, digest] : checked_tags(plan)) {
    if (std::binary_search(chosen.begin(), chosen.end(), tag)) continue;
    auto it = std::lower_bound(first_on_digest.begin(), first_on_digest.end(),
                               std::pair<std::string_view, PlannedDeletion*>(digest, nullptr),
                               by_digest);
    if (it != first_on_digest.end() && it->first == digest) {
      it->second->write_details().along.emplace_back(tag);
    }
  }
}

// The platform images of each deleted index that nothing staying uses: no
// staying tag points at them and no staying index lists them.
void name_parts(DeletionPlan& plan, std::set<std::string_view>& gone) {
  for (PlannedDeletion& d : plan.deletions) d.clear_details(&PlannedDeletion::Details::parts);
  if (plan.graph.children.empty()) return;  // no index, so no platform images
  std::map<std::string_view, User> used = used_by_staying_indexes(plan);
  std::set<std::string_view> held;
  for (auto [tag, digest] : checked_tags(plan)) {
    if (!gone.count(digest)) held.insert(digest);
  }
  std::function<void(PlannedDeletion&, const std::string&, int)> walk =
      [&](PlannedDeletion& d, const std::string& index, int depth) {
        for (const ChildImage& c : plan.graph.children.at(index)) {
          if (gone.count(c.digest) || held.count(c.digest) || used.count(c.digest)) continue;
          gone.insert(c.digest);
          d.write_details().parts.push_back({c.digest, c.platform, index});
          if (depth + 1 < kMaxIndexDepth && plan.graph.is_index(c.digest)) {
            walk(d, c.digest, depth + 1);
          }
        }
      };
  std::set<std::string_view> named;  // under the first chosen tag on the index only
  for (PlannedDeletion* d : namers(plan)) {
    if (!named.insert(*d->lookup.digest).second) continue;
    if (plan.graph.is_index(*d->lookup.digest)) walk(*d, *d->lookup.digest, 0);
  }
}

// Signature tags of what this run deletes go with it, unless a rule keeps
// them or a tag that stays shares their manifest.
void name_signatures(DeletionPlan& plan, const std::set<std::string_view>& gone) {
  for (PlannedDeletion& d : plan.deletions) {
    d.clear_details(&PlannedDeletion::Details::signatures);
  }
  bool any_signature = false;
  for (auto [tag, digest] : checked_tags(plan)) any_signature |= tag.starts_with("sha256-");
  if (!any_signature) return;
  std::vector<std::string_view> chosen = chosen_names(plan);
  std::map<std::string_view, PlannedDeletion*> owner;
  for (PlannedDeletion* d : namers(plan)) {
    owner.try_emplace(*d->lookup.digest, d);
    for (const PartOfImage& p : d->details().parts) owner.try_emplace(p.digest, d);
    for (const Referrer& r : d->details().referrers) owner.try_emplace(r.digest, d);
  }
  std::map<std::string_view, int> others_on;  // staying tags that are no signature of ours
  std::vector<std::pair<std::string, std::string>> candidates;
  for (auto [tag, digest] : checked_tags(plan)) {
    if (gone.count(digest) || std::binary_search(chosen.begin(), chosen.end(), tag)) {
      continue;
    }
    std::optional<std::string> signs = signed_digest(tag);
    if (signs && owner.count(*signs) && !plan.kept.count(std::string(tag))) {
      candidates.emplace_back(tag, digest);
    } else {
      ++others_on[digest];
    }
  }
  for (const auto& [tag, digest] : candidates) {
    if (others_on.count(digest)) continue;
    std::string of = *signed_digest(tag);
    owner.at(of)->write_details().signatures.push_back({std::string(tag), std::string(digest), of});
  }
}

// A chosen tag moved onto another chosen image: it is named as going with
// the first chosen tag there, and the image it named at the check goes too
// when no tag and no staying index holds it any longer.
void name_moved(DeletionPlan& plan, std::set<std::string_view>& gone) {
  for (PlannedDeletion& d : plan.deletions) {
    d.clear_details(&PlannedDeletion::Details::same_as);
    d.clear_details(&PlannedDeletion::Details::left_behind);
  }
  if (std::all_of(plan.deletions.begin(), plan.deletions.end(),
                  [](const PlannedDeletion& d) { return d.details().moved_from.empty(); })) {
    return;  // no chosen tag moved
  }
  std::map<std::string_view, std::string_view> first_on;
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kDelete && d.details().moved_from.empty()) first_on.try_emplace(*d.lookup.digest, d.tag);
  }
  std::map<std::string_view, User> used = used_by_staying_indexes(plan);
  std::set<std::string_view> held;
  for (auto [tag, digest] : checked_tags(plan)) held.insert(digest);
  for (PlannedDeletion& d : plan.deletions) {
    if (d.details().moved_from.empty() || d.fate != Fate::kDelete) continue;
    auto it = first_on.find(*d.lookup.digest);
    if (it != first_on.end()) d.write_details().same_as = std::string(it->second);
    const std::string& old = d.details().moved_from;
    if (!held.count(old) && !used.count(old) && gone.insert(old).second) d.write_details().left_behind = old;
  }
}

// What the plan deletes by digest so far, each with the chosen tag it is
// named under, in deletion order.
std::vector<std::pair<std::string_view, PlannedDeletion*>> subjects(DeletionPlan& plan) {
  std::vector<std::pair<std::string_view, PlannedDeletion*>> out;
  out.reserve(plan.deletions.size());
  for (PlannedDeletion* d : namers(plan)) {
    out.emplace_back(*d->lookup.digest, d);
    if (!d->details().left_behind.empty()) out.emplace_back(d->details().left_behind, d);
    for (const PartOfImage& p : d->details().parts) out.emplace_back(p.digest, d);
    for (const Referrer& r : d->details().referrers) out.emplace_back(r.digest, d);
  }
  return out;
}

}  // namespace regops::plan_steps
