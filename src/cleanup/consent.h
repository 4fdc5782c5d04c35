// What the operator agrees to before anything is deleted: the third dialog
// (with its Untag button) where the plan adds to the chosen tags, or, in a
// run by the rules, --yes where tags not chosen would go too or could not be
// checked. The dry run says where the real run would stop. It decides no
// fate: the deletion plan does.
#pragma once

#include "cleanup/clear_images.h"
#include "cleanup/deletion_plan.h"
#include "term/dialog.h"

namespace regops {

// Whether the operator has seen what the plan adds to the chosen tags: the
// tags that go along, the chosen tags an index keeps, the tags not checked.
// It may decide the plan again as one that untags (the Untag button).
bool plan_agreed(const Dialogs& dialogs, const ClearOptions& options, DeletionPlan& plan);

// A dry run by the rules says where the real run would stop for --yes
// ("The real run needs --yes: …", `needs_yes` in JSON) and returns the
// status the real run would end with.
int dry_run_status(const ClearOptions& options, const DeletionPlan& plan);

}  // namespace regops
