// The deletion path of clear-images without its dialogs: sweep the tags,
// plan, and carry the plan out, for tests of the deletion loop itself.
#pragma once

#include <string>
#include <vector>

#include "registry/deletion_loop.h"
#include "registry/deletion_plan.h"
#include "registry/sweep.h"

namespace regops_test {

// The last line of a run that deleted anything.
inline const std::string kSpaceNote =
    "The registry frees the space at its next garbage collection (registry garbage-collect, "
    "without --delete-untagged on distribution 2.x)\n";

inline bool sweep_and_delete(const regops::Registry& registry, const std::string& repo,
                             const std::vector<std::string>& tags) {
  std::optional<regops::Sweep> sweep = regops::resolve_digests(registry, repo, tags, nullptr);
  regops::DeletionPlan plan = regops::make_plan(repo, tags, tags, *sweep);
  return regops::delete_image_tag(registry, plan).finished;
}

}  // namespace regops_test
