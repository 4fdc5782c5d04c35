#include "cleanup/deletion_plan.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cleanup/plan_steps.h"
#include "cleanup/referrers.h"

namespace regops {
namespace {

bool is_final(Fate f) { return f == Fate::kSkipped || f == Fate::kEndsHere; }

}  // namespace

bool removes_tag(Fate f) {
  return f == Fate::kDelete || f == Fate::kUntag || f == Fate::kDangling;
}

bool is_dangling(const TagLookup& lookup) {
  return lookup.error.empty() && lookup.status == 404 && !lookup.digest;
}

std::optional<std::string> signed_digest(std::string_view tag) {
  if (!tag.starts_with("sha256-") || tag.size() < 7 + 64) return std::nullopt;
  std::string_view hex = tag.substr(7, 64);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  if (tag.size() > 7 + 64 && (tag[7 + 64] != '.' || tag.size() == 7 + 64 + 1)) {
    return std::nullopt;
  }
  return "sha256:" + std::string(hex);
}

const PlannedDeletion::Details& PlannedDeletion::details() const {
  static const Details none;
  return details_ ? *details_ : none;
}

PlannedDeletion::Details& PlannedDeletion::write_details() {
  if (!details_ || details_.use_count() > 1) {
    details_ = std::make_shared<Details>(details_ ? *details_ : Details{});
  }
  return *details_;
}

CheckedTag CheckedTagRange::Iterator::operator*() const {
  CheckedTags::Entry e = plan_->checked.order[at_];
  if (!e.chosen) {
    const auto& [tag, digest] = plan_->checked.unchosen[e.index];
    return {tag, digest};
  }
  const PlannedDeletion& d = plan_->deletions[e.index];
  const std::string& now = d.details().names_now;
  if (!now.empty()) return {d.tag, now};
  return {d.tag, d.lookup.digest ? std::string_view(*d.lookup.digest) : std::string_view()};
}

CheckedTagRange::Iterator CheckedTagRange::end() const {
  return {plan_, plan_->checked.order.size()};
}

namespace plan_steps {

std::set<std::string_view> deleted_digests(const DeletionPlan& plan) {
  std::set<std::string_view> deleted;
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kDelete) deleted.insert(*d.lookup.digest);
  }
  return deleted;
}

// Every manifest a staying index lists, directly or through nested indexes,
// with the tag of that index and the platform it is used for.
std::map<std::string_view, User> used_by_staying_indexes(const DeletionPlan& plan) {
  std::map<std::string_view, User> used;
  if (plan.graph.children.empty()) return used;  // no index in the repository
  std::set<std::string_view> deleted = deleted_digests(plan);
  std::function<void(const std::string&, std::string_view, int)> walk =
      [&](const std::string& index, std::string_view tag, int depth) {
        for (const ChildImage& c : plan.graph.children.at(index)) {
          if (!used.try_emplace(c.digest, User{tag, c.platform}).second) continue;
          if (depth + 1 < kMaxIndexDepth && plan.graph.is_index(c.digest)) {
            walk(c.digest, tag, depth + 1);
          }
        }
      };
  for (auto [tag, digest] : checked_tags(plan)) {
    if (!deleted.count(digest) && plan.graph.is_index(digest)) walk(std::string(digest), tag, 0);
  }
  return used;
}

}  // namespace plan_steps

namespace {

using namespace plan_steps;

// The list ends at the first chosen tag whose lookup failed; nothing after it
// is deleted, so nothing after it may count as deleted either.
void mark_the_end(DeletionPlan& plan) {
  bool ended = false;
  for (PlannedDeletion& d : plan.deletions) {
    if (ended) {
      d.fate = Fate::kNotReached;
    } else if (is_dangling(d.lookup)) {
      d.fate = Fate::kDangling;  // nothing to delete but the name: the list goes on
    } else if (d.fate == Fate::kEndsHere || !d.lookup.digest) {
      d.fate = Fate::kEndsHere;
      ended = true;
    } else if (!is_final(d.fate)) {
      d.fate = Fate::kDelete;
    }
  }
}

// Deleting by digest would take a kept tag with it: keep wins.
void keep_shared_images(DeletionPlan& plan) {
  if (plan.kept.empty() || plan.untag) return;
  std::map<std::string_view, std::string_view> kept_on;
  for (auto [tag, digest] : checked_tags(plan)) {
    if (plan.kept.count(std::string(tag))) kept_on.try_emplace(digest, tag);
  }
  for (PlannedDeletion& d : plan.deletions) {
    if (d.fate != Fate::kDelete) continue;
    if (auto it = kept_on.find(*d.lookup.digest); it != kept_on.end()) {
      d.fate = Fate::kKeptShared;
      d.write_details().kept_by = std::string(it->second);
    }
  }
}

// Untagging: a chosen tag whose image a staying tag holds (unchosen, kept,
// or chosen and not removed) is removed alone, and the image stays.
void untag_where_held(DeletionPlan& plan) {
  if (!plan.untag) return;
  std::set<std::string_view> removed;
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kDelete) removed.insert(d.tag);
  }
  std::set<std::string_view> held;
  for (auto [tag, digest] : checked_tags(plan)) {
    if (!removed.count(tag)) held.insert(digest);
  }
  for (PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kDelete && held.count(*d.lookup.digest)) d.fate = Fate::kUntag;
  }
}

// A kept image may be an index whose children then stay too: repeat until
// nothing changes.
void keep_what_indexes_use(DeletionPlan& plan) {
  for (bool changed = true; changed;) {
    changed = false;
    std::map<std::string_view, User> used = used_by_staying_indexes(plan);
    for (PlannedDeletion& d : plan.deletions) {
      if (d.fate != Fate::kDelete) continue;
      if (auto it = used.find(*d.lookup.digest); it != used.end()) {
        d.fate = plan.untag ? Fate::kUntag : Fate::kKeptInIndex;
        d.write_details().kept_by = std::string(it->second.index_tag);
        d.write_details().platform = std::string(it->second.platform);
        changed = true;
      }
    }
  }
}

void decide_once(DeletionPlan& plan) {
  mark_the_end(plan);
  keep_shared_images(plan);
  untag_where_held(plan);
  keep_what_indexes_use(plan);
  name_tags_along(plan);
  std::set<std::string_view> gone = deleted_digests(plan);
  name_moved(plan, gone);
  name_parts(plan, gone);
  // A referrer's fallback tag goes as a signature of it, and what that tag's
  // index lists is free to go only then: repeat until nothing more goes.
  for (PlannedDeletion& d : plan.deletions) d.clear_details(&PlannedDeletion::Details::referrers);
  do {
    name_signatures(plan, gone);
  } while (name_referrers(plan, gone, subjects(plan)));
}

// A chain of referrers found not to end is left out from the start.
void decide(DeletionPlan& plan) {
  size_t endless;
  do {
    endless = plan.endless_referrers.size();
    decide_once(plan);
  } while (plan.endless_referrers.size() != endless);
}

// The sweep's lookups, each moved into the plan (unless a tag was chosen
// twice). A repository may hold 100,000 tags, so the names are found in
// sorted views of `all_tags` and `chosen` rather than hash tables, and the
// sweep's table is gone before the plan decides.
void take_lookups(DeletionPlan& plan, const std::vector<std::string>& all_tags,
                  const std::vector<std::string>& chosen, std::vector<TagLookup> lookups) {
  std::vector<size_t> by_name(all_tags.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](size_t a, size_t b) { return all_tags[a] < all_tags[b]; });
  std::vector<std::string_view> chosen_names(chosen.begin(), chosen.end());
  std::sort(chosen_names.begin(), chosen_names.end());
  bool once_each =
      std::adjacent_find(chosen_names.begin(), chosen_names.end()) == chosen_names.end();
  // Each listed tag's first deletion, where it is chosen.
  constexpr size_t kUnchosen = SIZE_MAX;
  std::vector<size_t> deletion_of(all_tags.size(), kUnchosen);
  plan.deletions.reserve(chosen.size());
  for (const std::string& tag : chosen) {
    PlannedDeletion& d = plan.deletions.emplace_back();
    d.tag = tag;
    // A name listed twice answers with its last lookup.
    auto after = std::upper_bound(by_name.begin(), by_name.end(), tag,
                                  [&](const std::string& t, size_t i) { return t < all_tags[i]; });
    if (after == by_name.begin() || all_tags[*(after - 1)] != tag) continue;
    for (auto at = std::lower_bound(by_name.begin(), after, tag,
                                    [&](size_t i, const std::string& t) { return all_tags[i] < t; });
         at != after; ++at) {
      if (deletion_of[*at] == kUnchosen) deletion_of[*at] = plan.deletions.size() - 1;
    }
    TagLookup& l = lookups[*(after - 1)];
    d.lookup = once_each ? std::move(l) : l;
  }
  plan.checked.order.reserve(all_tags.size());
  for (size_t i = 0; i < all_tags.size(); ++i) {
    size_t k = deletion_of[i];
    const TagLookup& l = k == kUnchosen ? lookups[i] : plan.deletions[k].lookup;
    if (!l.digest) {
      if (k == kUnchosen) (is_dangling(l) ? plan.dangling : plan.unchecked).push_back(all_tags[i]);
    } else if (k == kUnchosen) {
      plan.checked.add(all_tags[i], *l.digest);
    } else {
      plan.checked.add_chosen(k);
    }
  }
}

}  // namespace

DeletionPlan make_plan(const std::string& repo, const std::vector<std::string>& all_tags,
                       const std::vector<std::string>& chosen, Sweep sweep,
                       const std::set<std::string>& kept, bool untag) {
  if (sweep.lookups.size() != all_tags.size()) {
    throw std::logic_error("make_plan: one lookup per tag is needed");
  }
  DeletionPlan plan{repo, {}, {}, {}, 0, {}, kept, std::move(sweep.graph), {}, untag,
                    std::move(sweep.sizes)};
  plan.looked_up_at = sweep.looked_up_at;
  take_lookups(plan, all_tags, chosen, std::move(sweep.lookups));
  decide(plan);
  return plan;
}

void decide_untag(DeletionPlan& plan, bool untag) {
  plan.untag = untag;
  decide(plan);
}

void decide_again(DeletionPlan& plan) { decide(plan); }

std::vector<std::string_view> deleted_manifests(const DeletionPlan& plan) {
  std::vector<std::string_view> out;
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate != Fate::kDelete) continue;
    if (d.details().moved_from.empty()) out.push_back(*d.lookup.digest);
    if (!d.details().left_behind.empty()) out.push_back(d.details().left_behind);
    for (const PartOfImage& p : d.details().parts) out.push_back(p.digest);
    for (const Referrer& r : d.details().referrers) out.push_back(r.digest);
    for (const SignatureTag& sig : d.details().signatures) out.push_back(sig.digest);
  }
  return out;
}

void recheck(DeletionPlan& plan, const std::vector<std::optional<TagLookup>>& now,
             const std::vector<NewTag>& new_tags) {
  for (const NewTag& t : new_tags) {
    if (t.lookup.digest) {
      plan.checked.add(t.tag, *t.lookup.digest);
    } else {
      (is_dangling(t.lookup) ? plan.dangling : plan.unchecked).push_back(t.tag);
    }
  }
  // The images this run still deletes: those whose chosen tags did not move.
  std::set<std::string> deleting;
  for (size_t i = 0; i < plan.deletions.size() && i < now.size(); ++i) {
    const PlannedDeletion& d = plan.deletions[i];
    if (now[i] && d.fate == Fate::kDelete && now[i]->digest == d.lookup.digest) {
      deleting.insert(*d.lookup.digest);
    }
  }
  for (size_t i = 0; i < plan.deletions.size() && i < now.size(); ++i) {
    PlannedDeletion& d = plan.deletions[i];
    if (!now[i] || !removes_tag(d.fate)) continue;
    if (d.fate == Fate::kDangling) {
      // Pushed since: the operator chose to remove a name, not an image.
      d.lookup = *now[i];
      if (d.lookup.digest) d.fate = Fate::kSkipped;
      continue;
    }
    std::string planned = *d.lookup.digest;
    d.lookup = *now[i];
    if (!d.lookup.digest) {
      d.fate = Fate::kEndsHere;
      d.write_details().names_now = planned;  // as far as the plan knows
      continue;
    }
    if (*d.lookup.digest == planned) continue;
    // The tag holds the new image now; the planned one stays where others hold it.
    for (auto& [tag, digest] : plan.checked.unchosen) {
      if (tag == d.tag) digest = *d.lookup.digest;
    }
    if (deleting.count(*d.lookup.digest)) {
      d.write_details().moved_from = planned;  // it goes with the image it names now
    } else {
      d.fate = Fate::kSkipped;
      d.write_details().names_now = *d.lookup.digest;
      d.lookup.digest = planned;
    }
  }
  decide(plan);
}

}  // namespace regops
