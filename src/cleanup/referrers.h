// The referrers of what a run deletes: the signatures, SBOMs and attestations
// that name a manifest as their `subject` (OCI 1.1). They only describe their
// subject, so they go with it unless something that stays holds them. A
// registry with the referrers API names them; on one without it, the client
// that pushed them keeps an index of them at the fallback tag sha256-{hex},
// which the sweep has read already.
#pragma once

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/deletion_plan.h"
#include "registry/registry_client.h"

namespace regops {

// Names under each chosen tag the referrers of what goes with it, from
// `subjects` (each manifest deleted by digest, with the chosen tag it is
// named under): those that no staying tag names and no staying index lists
// (the fallback index of a subject that stays lists its own), and the
// entries of each referrer that is an index. Adds them to `gone`; true when
// it named any. It sends no request.
// A chain longer or wider than the bounds below is one the registry does not
// end: its subject goes, and its referrers stay (`plan.endless_referrers`,
// and false, so that the plan is decided again without them).
bool name_referrers(DeletionPlan& plan, std::set<std::string_view>& gone,
                    std::vector<std::pair<std::string_view, PlannedDeletion*>> subjects);

// How many referrers a repository's plan takes, and how many levels of
// referrers of referrers (an entry of an index referrer is a level too).
inline constexpr size_t kMaxReferrers = 10'000;
inline constexpr int kMaxReferrerDepth = 64;

// Whether the referrers of the manifest `root` are left for not ending.
bool is_endless(const DeletionPlan& plan, std::string_view root);

// "The referrers of {repo}@{digest} do not end: they stay", a warning for
// each such manifest not yet warned of in this plan.
void warn_endless_referrers(DeletionPlan& plan);

// On the first repository of a run that deletes anything, asks the referrers
// API once whether the registry answers it. Where it does, asks it for the
// referrers of every manifest the plan deletes (every page of each answer),
// reads each referrer (its
// size, and its entries where it is an index), and decides the plan again,
// until no new referrer turns up. A read that is refused leaves that
// manifest's referrers in place, with a line that says so.
void find_referrers(const Registry& registry, DeletionPlan& plan);

// "{registry}/v2/{repo}/referrers/{digest}"
std::string referrers_url(const Registry& registry, const std::string& repo,
                          const std::string& digest);

}  // namespace regops
