#include "cleanup/consent.h"

#include <string>
#include <vector>

#include "cleanup/outcome.h"
#include "term/output.h"

namespace regops {
namespace {

// The third dialog's text: says what its first entries are.
std::string confirmation_text(const Additions& a) {
  if (!a.deleted_too.empty()) return "These tags point at the same images and are deleted too:";
  if (!a.kept.empty()) return "These chosen tags stay:";
  return "Tags not chosen could not be checked; they may share a chosen image:";
}

// The entries under that text; kept tags get words of their own when they
// follow tags that are deleted.
std::vector<std::string> confirmation_list(const Additions& a) {
  std::vector<std::string> list = a.deleted_too;
  if (!a.deleted_too.empty() && !a.kept.empty()) list.push_back("These chosen tags stay:");
  list.insert(list.end(), a.kept.begin(), a.kept.end());
  if (!a.unchecked.empty()) list.push_back(a.unchecked);
  return list;
}

// The third dialog; where tags would go along, its third button untags
// instead, and the plan is decided again that way.
bool confirmed(const Dialogs& dialogs, DeletionPlan& plan, const Additions& a) {
  std::string title = a.deleted_too.empty() ? "Before deleting" : "Tags deleted with them";
  std::string text = confirmation_text(a);
  if (tags_along(plan) == 0 || !dialogs.confirm_or) {
    return dialogs.confirm(title, text, confirmation_list(a));
  }
  Answer answer = dialogs.confirm_or(title, text, confirmation_list(a), "Untag");
  if (answer == Answer::kThird) decide_untag(plan, true);
  return answer != Answer::kCancel;
}

// What a run by the rules needs --yes for: tags going along, and unchecked
// ones; kept tags need no consent. Both false when it needs none.
struct NeedsYes {
  bool along = false;
  bool unchecked = false;
  bool any() const { return along || unchecked; }
};
NeedsYes needs_yes(const ClearOptions& options, const DeletionPlan& plan) {
  if (!options.rules || options.yes || confirmation_entries(plan).empty()) return {};
  return {tags_along(plan) > 0, !plan.unchecked.empty()};
}

}  // namespace

// A dry run by the rules says where the real run would stop for --yes, and
// ends as it would.
int dry_run_status(const ClearOptions& options, const DeletionPlan& plan) {
  NeedsYes needs = needs_yes(options, plan);
  if (!needs.any()) return 0;
  if (needs.along) record("The real run needs --yes: tags not chosen would be deleted too", true);
  if (needs.unchecked) {
    record("The real run needs --yes: tags not chosen could not be checked", true);
  }
  note_needs_yes();
  return 1;
}

// Whether the operator has seen what the plan adds to the chosen tags: the
// tags that go along, the chosen tags an index keeps, the tags not checked.
bool plan_agreed(const Dialogs& dialogs, const ClearOptions& options, DeletionPlan& plan) {
  std::vector<std::string> entries = confirmation_entries(plan);
  if (entries.empty()) return true;
  if (options.rules) {
    NeedsYes needs = needs_yes(options, plan);
    if (!needs.any()) return true;
    print_plan(plan, false);
    if (needs.along) record("Tags not chosen would be deleted too; add --yes to go on", true);
    if (needs.unchecked) {
      record("Tags not chosen could not be checked; add --yes to go on", true);
    }
    return false;
  }
  Additions a = additions(plan);
  if (!a.deletes_anything) {
    // Every chosen tag stays: there is nothing to agree to.
    dialogs.confirm("Nothing to delete", "Every chosen tag stays:", entries);
    say("Canceled");
    return false;
  }
  if (confirmed(dialogs, plan, a)) return true;
  say("Canceled");
  return false;
}

}  // namespace regops
