// The deletion loop: carries out a deletion plan against the registry. Before
// the first DELETE it checks again (check_again.h): the tags listed, every
// planned tag and every tag pushed since the sweep looked up, and the plan
// decided again on what it found. Then it deletes each image by digest, and removes
// each tag the plan untags (untagging.h), several requests at a time, and
// reports each chosen tag's outcome as soon as it and every earlier one is
// known, in the chosen order. After the deletions it lists the tags once
// more, for tags pushed onto a deleted image during the run. An interrupted
// run sends nothing new, lets the requests in flight answer and reports what
// they did; meanwhile it keeps ready what a second signal would write.
#pragma once

#include <functional>

#include "term/dialog.h"
#include "cleanup/deletion_plan.h"
#include "registry/registry_client.h"

namespace regops {

struct LoopHooks {
  // Asked when the lookups before the deletion show something the operator
  // has not seen (a tag pushed onto a chosen image since the sweep); false
  // stops the run there, with nothing deleted. It may decide the plan again
  // as one that untags. Empty: always agreed.
  std::function<bool(DeletionPlan&)> agree;
  // Whether a rule keeps a tag pushed since the sweep. Empty: none.
  std::function<bool(const std::string& tag)> keeps;
  // Shows how far the lookups and the deletions have come. May be empty.
  ProgressWindow progress;
};

struct LoopResult {
  // Nothing failed, was skipped, was left after the end of the list, or went
  // that was meant to stay (kept tags are no failure).
  bool finished = true;
  bool agreed = true;      // false: stopped before any deletion
  size_t not_deleted = 0;  // chosen tags planned for deletion that were not, when interrupted
};

// Reports each chosen tag, in order: "Successfully deleted {repo}:{tag}",
// then the tags that went along with it ("… (same image as {tag})"), its
// platform images ({repo}@{digest}), referrers and signature tags; "Failed
// to delete …", "Untagged {repo}:{tag}", "Failed to untag …" or "Cannot
// untag …", or the line of a tag that was kept, skipped or ended the list.
// After a run that deleted anything, one line says how much space that
// frees and one how it comes back. A
// request that got no reply throws once every line before it is out.
LoopResult delete_image_tag(const Registry& registry, DeletionPlan& plan,
                            const LoopHooks& hooks = {});

}  // namespace regops
