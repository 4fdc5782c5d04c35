// The clear-images action: the operator picks one repository and some of its
// tags in two dialogs, or names them with rules, over every repository a
// pattern matches, several side by side (turns.h). The
// deletion plan says what goes along and what stays, the operator sees what
// the plan adds before anything is deleted (and may have the chosen tags
// untagged instead), and the deletion loop carries the plan out. A run by
// the rules names what its rules spare, reports a repository it may not list
// and goes on, and ends with a summary whatever ends it, a signal included.
// Names the registry sends that are not valid names are never offered.
#pragma once

#include "term/dialog.h"
#include "registry/registry_client.h"
#include "cleanup/tag_rules.h"

namespace regops {

struct ClearOptions {
  bool dry_run = false;  // print the plan and delete nothing
  // Names or shell patterns over the catalog, instead of the repository
  // dialog; patterns and more than one need rules.
  std::vector<std::string> repositories = {};
  std::optional<TagRules> rules = std::nullopt;          // instead of the tag dialog
  bool yes = false;  // by the rules, unchosen tags on a chosen image may go too
  bool untag = false;  // by the rules, chosen tags go alone where their images stay
};

// Returns the exit status: 0, or 1 when a run by the rules did not delete
// every chosen tag (so that cron and CI notice); 128 + the signal when the
// clean-up was interrupted (0 for Esc in the progress window).
int clear_images(const Registry& registry, const Dialogs& dialogs,
                 const ClearOptions& options = {});

}  // namespace regops
