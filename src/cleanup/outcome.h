// What happened to one tag or image of a clean-up: decided once, by the rules,
// the plan or the deletion loop, and rendered here, as the line the operator
// reads and the same line in the log file (at INFO, or WARNING for what did
// not go as planned), or with --output json as one JSON record on stdout.
// The summary is counted from what was reported. Nothing here decides
// anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http.h"

namespace regops {

enum class Action {
  kDeleted,
  kWouldDelete,  // the dry run
  kKept,
  kSkipped,
  kFailed,
  kNotReached,  // after the end of the list: not deleted, not looked at again
  kVanished,    // a tag meant to stay went with a deleted image
  kUntagged,    // the tag was removed; its image stays for other tags
  kWouldUntag,  // the dry run
  kWouldKeep,   // the dry run: a rule spares the tag
  // Its DELETE or PUT had no answer, nor the lookup after it, before the
  // run ended (a second signal, the end of the grace, a registry gone).
  kMaybeDeleted,
  kDanglingRemoved,      // a chosen tag that named no manifest was removed
  kWouldRemoveDangling,  // the dry run
  kMoved,  // reported deleted, but moved onto another image during the run: it stays
};

enum class Reason {
  kNone,
  kSameImage,   // an unchosen tag, or a chosen one that moved, on a deleted image
  kSignature,   // a signature tag of a deleted image
  kPlatform,    // a platform image of a deleted index
  kKeptTag,     // a tag the rules keep shares the image
  kIndex,       // an index that stays uses the image
  kMoved,       // the tag moved after the check
  kLeftBehind,  // the image a moved tag named at the check, left with no tag
  kUndated,     // the rules read dates and the image has none
  kUntag,       // a failure to remove the tag alone
  kNoPush,      // the same, where that needs a push the user may not make
  kNoDelete,    // the same, on a registry that deletes no manifest at all
  // A rule spares the tag; `other` holds the rule's value.
  kKeepPattern,  // --keep: the pattern it matches
  kNewest,       // --keep-last: the count
  kYoung,        // --older-than: the age
  kListing,      // a repository whose tags the registry would not list
  kRunEnded,     // a repository the run ended before
  kUnanswered,   // the run ended before the registry answered
  kReferrer,     // a referrer (signature, SBOM, attestation) of what is deleted
  kCheck,        // a failure to look the tag up
  kProtected,    // the registry protects the tag from deletion
  kReferenced,   // a manifest list still uses the manifest
  kNoRight,      // the user may not delete in the repository
};

struct Outcome {
  Action action;
  Reason reason = Reason::kNone;
  std::string repo;
  std::string tag;  // empty for an image named by its digest alone
  std::string digest;
  // The chosen tag it goes with, the tag that keeps it, or the registry user
  // who may not push.
  std::string other;
  std::string platform;  // "os/arch", where an index uses the image
  // What went wrong, for kFailed; for kDeleted, what the registry said
  // beside a deletion it carried out ("reported: …", "answered 500: …").
  std::string failure;
  std::string time = "";  // when the image was made (RFC 3339), where the rules read it
  // The placeholder a failed untag left the tag on, when nothing put it back.
  std::string placeholder = "";
  std::string artifact_type = "";  // what a referrer is
};

// The line for an outcome, e.g. "Successfully deleted team/app:v2". Text the
// registry sent is shown escaped.
std::string outcome_line(const Outcome& outcome);

// The JSON record for an outcome: repository, tag (null for an image named by
// digest), digest (null where it was not looked up, as for an image that
// cannot be dated), action, reason, and platform, time and placeholder where
// they apply. The reason is "chosen" for a chosen tag, what went wrong for a
// failure, the rule as given for a tag a rule spares ("--keep-last 3").
std::string outcome_json(const Outcome& outcome);

// A status as a failure reads where no text came with it: "429 Too Many
// Requests".
std::string status_words(long status);

// A reply as a failure reads: "{status} {body}", the body made safe for the
// terminal, kept to one line and cut at 200 characters ("…"), or the
// transport error when none came.
std::string failure_of(const Transferred& reply);

// Reports an outcome: its JSON record on stdout with --output json; else its
// line, also logged when the log goes to a file (on stdout the printed line
// is the record). A tag a rule spares in a real run is only logged.
void report(const Outcome& outcome);

// The same for a line of the run that is no single tag's outcome ("The
// registry frees the space …", "Interrupted: …"); `amiss` logs at WARNING.
// With --output json it goes to stderr with every other line.
void record(const std::string& line, bool amiss = false);

// "Interrupted: {n} chosen tags were not deleted", the last line of a run
// that a signal stopped, before its summary.
// A run over many repositories that stopped before it reached some adds
// "; {k} repositories were not reached": their tags were never listed.
std::string interruption_line(size_t not_deleted, size_t repositories_not_reached = 0);

// What a second signal writes before the run ends at once (interrupt.h),
// kept ready: `said`, the outcomes of `repo` not reported yet, in order: what
// went (deleted, untagged, and the platform images, referrers and images
// left behind that went with a chosen tag), then what may have gone, its
// DELETE or PUT unanswered (kMaybeDeleted: "{repo}:{tag} may be deleted: the
// run was stopped before the registry answered"; JSON action
// `may-be-deleted`); then the "Interrupted" line counting `not_deleted` with
// every other repository's, on the screen and in the log file alike.
void prepare_last_words(const std::string& repo, const std::vector<Outcome>& said,
                        size_t not_deleted);
// The repository's DELETEs are all answered: its record leaves the last words
// (several repositories' deletions may stream at once; each has its own).
void forget_last_words(const std::string& repo);

// The space a repository's clean-up gives back, "up to" since a blob that
// another repository also uses is freed only if it goes there too: "Would
// free up to {size} in {repo}" for the dry run, else "Frees up to {size} in
// {repo} at the next garbage collection"; counted for the summary.
void report_space(const std::string& repo, uint64_t bytes, bool dry_run);

// Chooses JSON records (true) or lines; set once, from --output.
void report_as_json(bool json);
bool reporting_json();

// Starts counting the outcomes report() renders afresh, for the summary.
void reset_tally();

// The last line of a run by the rules: "Summary: {d} deleted, {k} kept, {f}
// failed in {r} repositories", or for the dry run "Summary: {d} would be
// deleted, {k} kept in {r} repositories", with ", {u} untagged" (", {u}
// would be untagged") after the deleted when any tag was, and "; up to
// {size} to free" when anything is or would be deleted; with --output json,
// a {"summary": {...}} record with `bytes_to_free`, and `needs_yes` after
// note_needs_yes().
void report_summary(size_t repositories, bool dry_run);

// A dry run found that the real run would stop for --yes.
void note_needs_yes();

// A deletion left space for the registry's garbage collection to free; the
// run says so once, at its end: "The registry frees the space at its next
// garbage collection (…)", before the "Interrupted" line and the summary.
void note_garbage_to_collect();
void say_garbage_collection();

// The run was interrupted with this many chosen tags not deleted: the JSON
// summary says so (`interrupted`, `not_deleted`).
void note_interrupted(size_t not_deleted, size_t repositories_not_reached = 0);

// Ends a run whose failure its outcomes have said already (a repository the
// registry did not list): nothing more is printed for it.
struct RunEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace regops
