// The deletion loop: carries out a deletion plan against the registry. It
// looks every planned tag up again (the registry may have changed since the
// sweep), lets the plan decide again on what it found, then deletes each
// image by digest. Both phases go through the registry's batch path, a few
// requests at a time, and every line comes out in the order of the chosen
// tags, as if they had been deleted one by one.
#pragma once

#include "registry/deletion_plan.h"
#include "registry/registry_client.h"

namespace regops {

// Prints the outcome of each chosen tag, in order: "Successfully deleted
// {repo}:{tag}", "Failed to delete {repo}:{tag}: {status} {body}", or the line
// of a tag that was kept, skipped or ended the list; right after an image,
// the lines of its platform images ({repo}@{digest}) and signature tags.
// After a run that deleted anything, one line says how the space comes back.
// Returns true when nothing failed, was skipped or was left after the end of
// the list (kept tags are no failure). A request that got no reply throws
// once every line before it is out.
bool delete_image_tag(const Registry& registry, DeletionPlan& plan);

}  // namespace regops
