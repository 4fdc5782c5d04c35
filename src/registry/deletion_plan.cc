/*
 * Finds the digest behind each tag and works out what deleting the chosen tags would take along.
 * resolve_digests yields one lookup per tag, in tag order; make_plan pairs them by index and
 * groups tags that share a digest. The remaining functions only read the finished plan, for the
 * confirmation list, a tag-to-digest map or printed lines.
 */
#include "registry/deletion_plan.h"

#include <fmt/core.h>

#include <set>
#include <stdexcept>

#include "common/logging.h"
#include "common/output.h"
#include "registry/names.h"

namespace regops {
namespace {

TagLookup to_lookup(Transferred& t) {
  TagLookup lookup;
  lookup.error = std::move(t.error);
  // Without a reply there is no status or digest to read.
  if (!lookup.error.empty()) return lookup;
  lookup.status = t.response.status;
  std::optional<std::string> digest = t.response.header("docker-content-digest");
  // A digest is kept only from a 200 and only if well formed; otherwise the tag counts as
  // unresolved.
  if (lookup.status == 200 && digest && is_valid_digest(*digest)) lookup.digest = digest;
  return lookup;
}

}  // namespace

std::optional<std::vector<TagLookup>> resolve_digests(
    const Registry& registry, const std::string& repo,
    const std::vector<std::string>& tags, const SweepProgress& progress) {
  std::vector<std::string> urls;
  urls.reserve(tags.size());
  for (const std::string& tag : tags) {
    urls.push_back(fmt::format("{}/v2/{}/manifests/{}", registry.url, repo, tag));
  }
  auto replies = send_many_to_registry(
      registry, "HEAD", urls, {kManifestAccept},
      [&](size_t done) { return !progress || progress(done, tags.size()); });
  if (!replies) return std::nullopt;
  std::vector<TagLookup> lookups;
  lookups.reserve(replies->size());
  for (Transferred& t : *replies) lookups.push_back(to_lookup(t));
  return lookups;
}

DeletionPlan make_plan(const std::string& repo, const std::vector<std::string>& all_tags,
                       const std::vector<std::string>& chosen,
                       const std::vector<TagLookup>& lookups) {
  // The loops below index lookups by tag position, so a shorter list would be read past its end.
  if (lookups.size() != all_tags.size()) {
    throw std::logic_error("make_plan: one lookup per tag is needed");
  }
  std::map<std::string, const TagLookup*> by_tag;
  for (size_t i = 0; i < all_tags.size(); ++i) by_tag[all_tags[i]] = &lookups[i];
  const std::set<std::string> chosen_set(chosen.begin(), chosen.end());

  DeletionPlan plan{repo, {}, {}};
  std::map<std::string, PlannedDeletion*> first_on_digest;
  plan.deletions.reserve(chosen.size());
  for (const std::string& tag : chosen) {
    auto it = by_tag.find(tag);
    plan.deletions.push_back({tag, it == by_tag.end() ? TagLookup{} : *it->second, {}});
  }
  // Pointers are taken only now that deletions has stopped growing, as a reallocation would leave
  // them dangling. The first chosen tag on a digest wins.
  for (PlannedDeletion& d : plan.deletions) {
    if (d.lookup.digest) first_on_digest.try_emplace(*d.lookup.digest, &d);
  }
  // With a chosen, b on the same digest and c unresolved, b goes into the along list of a and c
  // into unchecked.
  for (size_t i = 0; i < all_tags.size(); ++i) {
    if (chosen_set.count(all_tags[i])) continue;
    if (!lookups[i].digest) {
      plan.unchecked.push_back(all_tags[i]);
    } else if (auto it = first_on_digest.find(*lookups[i].digest);
               it != first_on_digest.end()) {
      it->second->along.push_back(all_tags[i]);
    }
  }
  return plan;
}

std::vector<std::string> tags_along_entries(const DeletionPlan& plan) {
  std::vector<std::string> entries;
  for (const PlannedDeletion& d : plan.deletions) {
    for (const std::string& other : d.along) {
      entries.push_back(fmt::format("{} (same image as {})", other, d.tag));
    }
  }
  // Unchecked tags alone give no entries; their count only follows tags that go along.
  if (entries.empty()) return entries;
  size_t n = plan.unchecked.size();
  if (n == 1) entries.push_back("1 tag could not be checked");
  if (n > 1) entries.push_back(fmt::format("{} tags could not be checked", n));
  return entries;
}

std::map<std::string, std::string> planned_digests(const DeletionPlan& plan) {
  std::map<std::string, std::string> digests;
  for (const PlannedDeletion& d : plan.deletions) {
    // Unresolved tags are left out.
    if (d.lookup.digest) digests.emplace(d.tag, *d.lookup.digest);
  }
  return digests;
}

// Stops at the first tag that cannot be resolved, after the lines of those before it; a lookup
// without a reply throws.
void print_plan(const DeletionPlan& plan) {
  for (const PlannedDeletion& d : plan.deletions) {
    if (!d.lookup.error.empty()) throw std::runtime_error(d.lookup.error);
    if (d.lookup.status != 200) {
      LOG_ERROR("Failed to get manifest: {} ", d.lookup.status);
      return;
    }
    if (!d.lookup.digest) {
      say("Digest not found in response headers");
      return;
    }
    say("Would delete {}:{} {}", plan.repo, d.tag, *d.lookup.digest);
    for (const std::string& other : d.along) {
      say("Would also delete {}:{} {}", plan.repo, other, *d.lookup.digest);
    }
  }
}

}  // namespace regops
