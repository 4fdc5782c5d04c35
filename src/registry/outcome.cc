/*
 * Turns an Outcome into one line of text and sends it out. report gets the line from outcome_line,
 * which picks the wording by action and uses the helpers for the name and the reason. record then
 * prints it and, when the log is a file, logs it as well. Both take what they need from their
 * arguments and keep nothing between calls.
 */
#include "registry/outcome.h"

#include <fmt/core.h>

#include "common/logging.h"
#include "common/output.h"

namespace regops {
namespace {

std::string name_of(const Outcome& o) {
  // Gives "team/app:v2" with a tag, and the repository, "@" and the digest without one.
  return o.tag.empty() ? o.repo + "@" + o.digest : o.repo + ":" + o.tag;
}

// What follows the name of something deleted, or to be, that was not chosen.
std::string why_along(const Outcome& o) {
  switch (o.reason) {
    case Reason::kSameImage: return fmt::format(" (same image as {})", o.other);
    case Reason::kPlatform: return fmt::format(" ({} of {})", o.platform, o.other);
    case Reason::kLeftBehind: return fmt::format(" ({} named it at the check)", o.other);
    // The other reasons add nothing, so a deleted signature tag gets the same wording as a chosen
    // tag.
    default: return "";
  }
}

std::string would_delete(const Outcome& o) {
  if (o.reason == Reason::kNone) return fmt::format("Would delete {} {}", name_of(o), o.digest);
  // An image without a tag already has its digest in its name, so the reason follows instead of
  // the digest a second time.
  if (o.tag.empty()) return fmt::format("Would also delete {}{}", name_of(o), why_along(o));
  return fmt::format("Would also delete {} {}", name_of(o), o.digest);
}

std::string kept(const Outcome& o) {
  if (o.reason == Reason::kIndex) {
    return fmt::format("Kept {}: {}:{} uses it ({})", name_of(o), o.repo, o.other, o.platform);
  }
  // Every reason but kIndex ends up here, so `other` must hold the tag that shares the image.
  return fmt::format("Kept {}: {}:{} shares its image", name_of(o), o.repo, o.other);
}

}  // namespace

std::string outcome_line(const Outcome& o) {
  // All actions are listed and there is no default, so a compiler that checks switches can point
  // out a newly added one.
  switch (o.action) {
    case Action::kDeleted: return fmt::format("Successfully deleted {}{}", name_of(o), why_along(o));
    case Action::kWouldDelete: return would_delete(o);
    case Action::kKept: return kept(o);
    case Action::kSkipped:
      return fmt::format("Skipped {}: it changed after the check", name_of(o));
    case Action::kFailed: return fmt::format("Failed to delete {}: {}", name_of(o), o.failure);
    case Action::kVanished:
      return fmt::format("{} was deleted too: it was pushed onto a deleted image during the run",
                         name_of(o));
  }
  return {};
}

void record(const std::string& line, bool amiss) {
  emit_line(line);
  if (!log_is_file()) return;
  if (amiss) {
    // The line goes in as an argument, not as the format, so braces in a failure text are not read
    // as placeholders.
    LOG_WARNING("{}", line);
  } else {
    LOG_INFO("{}", line);
  }
}

void report(const Outcome& o) {
  record(outcome_line(o), o.action == Action::kSkipped || o.action == Action::kFailed ||
                              o.action == Action::kVanished);
}

}  // namespace regops
