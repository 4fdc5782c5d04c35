// The last listing after a repository's deletions: tags that were to stay
// but went (pushed onto a deleted image while the run went on), and tags the
// run removed, or was meant to, that are still listed and name no manifest
// (a registry that untags after it deletes can fail halfway). It reports
// them; it deletes nothing.
#pragma once

#include <set>
#include <string>

#include "cleanup/deletion_plan.h"
#include "registry/registry_client.h"

namespace regops {

// Lists the tags once more and reports what it finds; true when every tag
// is as the run reported it. `deleted`: the tags reported deleted;
// `doubtful`: a deletion's answer said more than that it went, so that the
// tags still listed are looked up for dangling ones.
bool list_after(const Registry& registry, const DeletionPlan& plan,
                const std::set<std::string>& deleted, bool doubtful);

}  // namespace regops
