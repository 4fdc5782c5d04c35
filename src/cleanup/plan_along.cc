#include "cleanup/plan_steps.h"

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
      if (d.fate == Fate::kDelete && d.moved_from.empty() != moved) out.push_back(&d);
    }
  }
  return out;
}

}  // namespace

// Unchosen tags on a deleted image, named under the first chosen tag on it.
void name_tags_along(DeletionPlan& plan) {
  std::map<std::string_view, PlannedDeletion*> first_on_digest;
  std::set<std::string_view> chosen;
  for (PlannedDeletion& d : plan.deletions) {
    d.along.clear();
    chosen.insert(d.tag);
  }
  for (PlannedDeletion* d : namers(plan)) first_on_digest.try_emplace(*d->lookup.digest, d);
  for (const auto& [tag, digest] : plan.tag_digests) {
    if (chosen.count(tag)) continue;
    if (auto it = first_on_digest.find(digest); it != first_on_digest.end()) {
      it->second->along.push_back(tag);
    }
  }
}

// The platform images of each deleted index that nothing staying uses: no
// staying tag points at them and no staying index lists them.
void name_parts(DeletionPlan& plan, std::set<std::string_view>& gone) {
  std::map<std::string_view, User> used = used_by_staying_indexes(plan);
  std::set<std::string_view> held;
  for (const auto& [tag, digest] : plan.tag_digests) {
    if (!gone.count(digest)) held.insert(digest);
  }
  std::function<void(PlannedDeletion&, const std::string&, int)> walk =
      [&](PlannedDeletion& d, const std::string& index, int depth) {
        for (const ChildImage& c : plan.graph.children.at(index)) {
          if (gone.count(c.digest) || held.count(c.digest) || used.count(c.digest)) continue;
          gone.insert(c.digest);
          d.parts.push_back({c.digest, c.platform, index});
          if (depth + 1 < kMaxIndexDepth && plan.graph.is_index(c.digest)) {
            walk(d, c.digest, depth + 1);
          }
        }
      };
  for (PlannedDeletion& d : plan.deletions) d.parts.clear();
  std::set<std::string_view> named;  // under the first chosen tag on the index only
  for (PlannedDeletion* d : namers(plan)) {
    if (!named.insert(*d->lookup.digest).second) continue;
    if (plan.graph.is_index(*d->lookup.digest)) walk(*d, *d->lookup.digest, 0);
  }
}

// Signature tags of what this run deletes go with it, unless a rule keeps
// them or a tag that stays shares their manifest.
void name_signatures(DeletionPlan& plan, const std::set<std::string_view>& gone) {
  std::map<std::string_view, PlannedDeletion*> owner;
  std::set<std::string_view> chosen;
  for (PlannedDeletion& d : plan.deletions) {
    d.signatures.clear();
    chosen.insert(d.tag);
  }
  for (PlannedDeletion* d : namers(plan)) {
    owner.try_emplace(*d->lookup.digest, d);
    for (const PartOfImage& p : d->parts) owner.try_emplace(p.digest, d);
    for (const Referrer& r : d->referrers) owner.try_emplace(r.digest, d);
  }
  std::map<std::string_view, int> others_on;  // staying tags that are no signature of ours
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& [tag, digest] : plan.tag_digests) {
    if (gone.count(digest) || chosen.count(tag)) continue;
    std::optional<std::string> signs = signed_digest(tag);
    if (signs && owner.count(*signs) && !plan.kept.count(tag)) {
      candidates.emplace_back(tag, digest);
    } else {
      ++others_on[digest];
    }
  }
  for (const auto& [tag, digest] : candidates) {
    if (others_on.count(digest)) continue;
    std::string of = *signed_digest(tag);
    owner.at(of)->signatures.push_back({std::string(tag), std::string(digest), of});
  }
}

// A chosen tag moved onto another chosen image: it is named as going with
// the first chosen tag there, and the image it named at the check goes too
// when no tag and no staying index holds it any longer.
void name_moved(DeletionPlan& plan, std::set<std::string_view>& gone) {
  std::map<std::string_view, std::string_view> first_on;
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kDelete && d.moved_from.empty()) first_on.try_emplace(*d.lookup.digest, d.tag);
  }
  std::map<std::string_view, User> used = used_by_staying_indexes(plan);
  std::set<std::string_view> held;
  for (const auto& [tag, digest] : plan.tag_digests) held.insert(digest);
  for (PlannedDeletion& d : plan.deletions) {
    d.same_as.clear();
    d.left_behind.clear();
    if (d.moved_from.empty() || d.fate != Fate::kDelete) continue;
    auto it = first_on.find(*d.lookup.digest);
    if (it != first_on.end()) d.same_as = std::string(it->second);
    const std::string& old = d.moved_from;
    if (!held.count(old) && !used.count(old) && gone.insert(old).second) d.left_behind = old;
  }
}

// What the plan deletes by digest so far, each with the chosen tag it is
// named under, in deletion order.
std::vector<std::pair<std::string_view, PlannedDeletion*>> subjects(DeletionPlan& plan) {
  std::vector<std::pair<std::string_view, PlannedDeletion*>> out;
  for (PlannedDeletion* d : namers(plan)) {
    out.emplace_back(*d->lookup.digest, d);
    if (!d->left_behind.empty()) out.emplace_back(d->left_behind, d);
    for (const PartOfImage& p : d->parts) out.emplace_back(p.digest, d);
    for (const Referrer& r : d->referrers) out.emplace_back(r.digest, d);
  }
  return out;
}

}  // namespace regops::plan_steps
