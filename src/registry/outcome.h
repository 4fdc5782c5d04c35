// What happened to one tag or image of a clean-up: decided once, by the plan
// or the deletion loop, and rendered here, as the line the operator reads
// and the same line in the log file (at INFO, or WARNING for what did not go
// as planned). Nothing here decides anything.
#pragma once

#include <string>

namespace regops {

enum class Action {
  kDeleted,
  kWouldDelete,  // the dry run
  kKept,
  kSkipped,
  kFailed,
  kVanished,  // a tag meant to stay went with a deleted image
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
};

struct Outcome {
  Action action;
  Reason reason = Reason::kNone;
  std::string repo;
  std::string tag;  // empty for an image named by its digest alone
  std::string digest;
  std::string other;     // the chosen tag it goes with, or the tag that keeps it
  std::string platform;  // "os/arch", where an index uses the image
  std::string failure;   // what went wrong, for kFailed
};

// The line for an outcome, e.g. "Successfully deleted team/app:v2".
std::string outcome_line(const Outcome& outcome);

// Prints the line, and logs it too when the log goes to a file (on stdout
// the printed line is the record).
void report(const Outcome& outcome);

// The same for a line of the run that is no single tag's outcome ("The
// registry frees the space …", "Interrupted: …"); `amiss` logs at WARNING.
void record(const std::string& line, bool amiss = false);

}  // namespace regops
