// The deletion plan: before anything is deleted, every tag of the repository
// is resolved to its manifest digest. A manifest deleted by digest takes every
// tag that points at it, so the plan says which unchosen tags go along with
// the chosen ones. It sends no DELETE; the deletion loop stays the client's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry_client.h"

namespace regops {

// The outcome of one digest lookup.
struct TagLookup {
  long status = 0;                    // 0 when no reply came
  std::optional<std::string> digest;  // a valid digest from a 200 reply
  std::string error;                  // what failed, when no reply came
};

struct PlannedDeletion {
  std::string tag;
  TagLookup lookup;
  // Unchosen tags on the same digest; named under the first chosen tag only.
  std::vector<std::string> along;
};

struct DeletionPlan {
  std::string repo;
  std::vector<PlannedDeletion> deletions;  // the chosen tags, in deletion order
  std::vector<std::string> unchecked;      // unchosen tags whose lookup failed
};

// Called with how many of `total` lookups are done; false cancels the sweep.
using SweepProgress = std::function<bool(size_t done, size_t total)>;

// Resolves every tag of `repo` with the deletion loop's own HEAD request;
// nullopt when `progress` cancelled. `tags` must be valid names.
std::optional<std::vector<TagLookup>> resolve_digests(
    const Registry& registry, const std::string& repo,
    const std::vector<std::string>& tags, const SweepProgress& progress);

// `lookups` answers `all_tags` one for one; `chosen` is in deletion order.
DeletionPlan make_plan(const std::string& repo, const std::vector<std::string>& all_tags,
                       const std::vector<std::string>& chosen,
                       const std::vector<TagLookup>& lookups);

// The dialog's entries for the tags that go along: "{tag} (same image as
// {chosen})", then how many tags could not be checked, when any; empty when
// no unchosen tag goes along.
std::vector<std::string> tags_along_entries(const DeletionPlan& plan);

// Tag to digest of every chosen tag the sweep resolved.
std::map<std::string, std::string> planned_digests(const DeletionPlan& plan);

// Prints "Would delete" and "Would also delete" lines, in deletion order. A
// chosen tag whose lookup failed ends the list as the deletion loop would.
void print_plan(const DeletionPlan& plan);

}  // namespace regops
