/*
 * Turns each outcome of a clean-up into a sentence or a JSON record and adds it to the totals for
 * the closing summary. report() is the way in: it counts first, then chooses between record and
 * line, with the wording picked by action and then by reason. The output mode and the tally are
 * file-wide state, so the mode has to be set before the first report and the tally reset before a
 * run whose totals should stand alone. Sizes and notes also go into that tally, and must be in it
 * before report_summary reads it.
 */
#include "cleanup/outcome.h"

#include <fmt/core.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include "cleanup/image_sizes.h"
#include "common/logging.h"
#include "term/output.h"
#include "common/text.h"

namespace regops {
namespace {

// What report() has counted since reset_tally(), for the summary.
struct Tally {
  // The plain and the would_ counters are separate; report_summary prints one set or the other,
  // depending on whether it is told of a dry run.
  size_t deleted = 0;
  size_t would_delete = 0;
  size_t untagged = 0;
  size_t would_untag = 0;
  size_t kept = 0;
  size_t failed = 0;
  size_t maybe_deleted = 0;  // no answer said whether they went
  uint64_t bytes_to_free = 0;
  bool needs_yes = false;  // a dry run by the rules that the real run would stop
  // Empty means no interruption, which differs from an interruption that left 0 tags.
  std::optional<size_t> interrupted;  // chosen tags an interruption left
  size_t repositories_not_reached = 0;  // and repositories it came before
  bool garbage = false;       // something was deleted whose space a collection frees
  bool garbage_said = false;  // and the run has said so
};

// The output mode is kept outside the tally, so reset_tally() leaves it as it was.
bool g_json = false;
Tally g_tally;

// Text from the registry in a line: escaped, and cut at a whole character
// with "…" past kShown (a registry's error page can run to megabytes).
constexpr size_t kShown = 200;
std::string shown_in_line(std::string_view text) {
  // Only the first 800 bytes are escaped, so a huge body costs little. Text longer than that is
  // marked as cut whatever length its escaped part has.
  bool long_text = text.size() > 4 * kShown;
  std::string shown = escape_control(std::string(text.substr(0, 4 * kShown)));
  if (shown.size() > kShown || long_text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // before a first byte: if a three-byte character starts at 199, the cut goes from 200 to 199.
    // A cut at the very end of the string reads its terminating zero, which ends the loop.
    size_t cut = std::min(shown.size(), kShown);
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "…";
  }
  return shown;
}

// A manifest without a tag is named by digest, as repo@digest, one with a tag as repo:tag.
std::string name_of(const Outcome& o) {
  return o.tag.empty() ? o.repo + "@" + o.digest : o.repo + ":" + o.tag;
}

// What follows the name of something deleted, or to be, that was not chosen.
std::string why_along(const Outcome& o) {
  // Each text brings its own leading space, so callers append it straight to the name, and a
  // chosen tag's empty text leaves no gap.
  switch (o.reason) {
    case Reason::kSameImage: return fmt::format(" (same image as {})", o.other);
    case Reason::kSignature: return fmt::format(" (signature of {})", o.other);
    case Reason::kPlatform: return fmt::format(" ({} of {})", o.platform, o.other);
    case Reason::kLeftBehind: return fmt::format(" ({} named it at the check)", o.other);
    case Reason::kReferrer:
      return fmt::format(" ({} of {})", shown_in_line(o.artifact_type), o.other);
    default: return "";
  }
}

// A chosen tag is shown with its digest. Without a tag the name already holds the digest, so only
// the reason follows. Another tag that goes along shows its digest and gives a reason only when it
// is a signature.
std::string would_delete(const Outcome& o) {
  if (o.reason == Reason::kNone) return fmt::format("Would delete {} {}", name_of(o), o.digest);
  if (o.tag.empty()) return fmt::format("Would also delete {}{}", name_of(o), why_along(o));
  std::string why = o.reason == Reason::kSignature ? why_along(o) : "";
  return fmt::format("Would also delete {} {}{}", name_of(o), o.digest, why);
}

// What spares a tag by a rule, after its name.
std::string spared_by(const Outcome& o) {
  switch (o.reason) {
    case Reason::kKeepPattern: return "matches --keep " + o.other;
    case Reason::kNewest: return fmt::format("one of the {} newest images", o.other);
    case Reason::kYoung: return "newer than " + o.other;
    default: return {};
  }
}

// These reasons carry the rule's value in `other`; json_reason and report() also rely on this to
// tell a rule from a decision of the plan.
bool is_rule(Reason r) {
  return r == Reason::kKeepPattern || r == Reason::kNewest || r == Reason::kYoung;
}

// Why a tag stays, whatever kept it: a rule or the plan.
std::string why_kept(const Outcome& o) {
  if (is_rule(o.reason)) return spared_by(o);
  // For an index, `other` is the tag that uses the image and `platform` the part it uses it for.
  // Reasons not handled by name fall through to the shared-image text, which also needs `other` to
  // be a tag.
  if (o.reason == Reason::kIndex) return fmt::format("{}:{} uses it ({})", o.repo, o.other, o.platform);
  if (o.reason == Reason::kUndated) return "its image has no creation time";
  return fmt::format("{}:{} shares its image", o.repo, o.other);
}

// Indexed by the numeric value of Action, so the order must follow the enum. Several actions share
// a name on purpose: a record says "deleted" or "kept" where the lines differ.
constexpr const char* kActionNames[] = {"deleted",     "would-delete", "kept",
                                        "skipped",     "failed",       "not-reached",
                                        "deleted",     "untagged",     "would-untag",
                                        "kept",        "may-be-deleted",
                                        "dangling-removed", "would-remove-dangling",
                                        "moved"};
// Catches a missing or extra name, but not two names in the wrong order. It also relies on kMoved
// being the last action.
static_assert(std::size(kActionNames) == static_cast<size_t>(Action::kMoved) + 1);
// Indexed by the numeric value of Reason, under the same rule as the action names.
constexpr const char* kReasonNames[] = {"chosen",   "same-image", "signature", "platform",
                                        "kept-tag", "index",      "moved",     "moved",
                                        "undated",  "",           "",          "no-delete",
                                        "--keep",
                                        "--keep-last", "--older-than", "",     "run-ended",
                                        "unanswered",  "referrer", "", "protected",
                                        "referenced",  "no-right"};
static_assert(std::size(kReasonNames) == static_cast<size_t>(Reason::kNoRight) + 1);

// A record's reason: what went wrong for a failure, the rule as given for a
// tag a rule spares, else the reason's name.
std::string json_reason(const Outcome& o) {
  // The action is looked at before the reason. A vanished or moved tag is reported with kNone,
  // whose table name would say nothing of what happened to it. A rule gets its value added:
  // "--keep-last" with `other` "5" becomes "--keep-last 5".
  if (o.action == Action::kFailed) return o.failure;
  if (o.action == Action::kDeleted && !o.failure.empty()) return "the registry " + o.failure;
  if (o.action == Action::kVanished) return "same-image";
  if (o.action == Action::kMoved) return "moved";
  std::string name = kReasonNames[static_cast<int>(o.reason)];
  return is_rule(o.reason) ? name + " " + o.other : name;
}

std::string failed(const Outcome& o) {
  // What `other` holds depends on the reason: for kNoRight and kNoPush it is the user, not a tag.
  // kListing, kNoRight and kNoDelete speak of more than one tag and leave the tag's name out.
  switch (o.reason) {
    case Reason::kListing: return fmt::format("Failed to list {}: {}", o.repo, o.failure);
    case Reason::kUntag: return fmt::format("Failed to untag {}: {}", name_of(o), o.failure);
    case Reason::kCheck: return fmt::format("Failed to check {}: {}", name_of(o), o.failure);
    case Reason::kProtected:
      return fmt::format("Cannot delete {}: the registry protects this tag ({})", name_of(o),
                         o.failure);
    case Reason::kReferenced:
      return fmt::format("Cannot delete {}@{}: a manifest list still uses it ({})", o.repo,
                         o.digest, o.failure);
    case Reason::kNoRight:
      return fmt::format("{} may not delete in {}: the registry's token service did not grant it",
                         o.other, o.repo);
    case Reason::kNoDelete:
      return fmt::format("The registry does not delete manifests ({}): nothing was deleted or "
                         "untagged",
                         o.failure);
    case Reason::kNoPush:
      return fmt::format(
          "Cannot untag {}: the registry removes tags only with their image, and {} may not "
          "push to {}: {}",
          name_of(o), o.other, o.repo, o.failure);
    default: return fmt::format("Failed to delete {}: {}", name_of(o), o.failure);
  }
}

// The summary's last words, where anything is or would be deleted.
std::string to_free(size_t deleted) {
  // Nothing deleted means no size at all, rather than "up to 0 B".
  if (deleted == 0) return "";
  return fmt::format("; up to {} to free", iec_size(g_tally.bytes_to_free));
}

// Works on the action alone. A tag that vanished counts as deleted, since it is gone although the
// run did not choose it. A moved tag takes one back, so 5 deleted and 1 moved leave 4; the
// comparison subtracts 0 when the count is already 0, because an unsigned count would wrap around.
void count(const Outcome& o) {
  switch (o.action) {
    case Action::kDeleted:
    case Action::kDanglingRemoved:
    case Action::kVanished: ++g_tally.deleted; break;
    case Action::kWouldDelete:
    case Action::kWouldRemoveDangling: ++g_tally.would_delete; break;
    case Action::kUntagged: ++g_tally.untagged; break;
    case Action::kWouldUntag: ++g_tally.would_untag; break;
    case Action::kKept:
    case Action::kWouldKeep: ++g_tally.kept; break;
    case Action::kFailed: ++g_tally.failed; break;
    case Action::kMaybeDeleted: ++g_tally.maybe_deleted; break;
    // Said deleted before the last listing showed it again: it is not.
    case Action::kMoved: g_tally.deleted -= g_tally.deleted > 0; break;
    // Skipped tags and those not reached enter no total.
    default: break;
  }
}

}  // namespace

std::string outcome_line(const Outcome& o) {
  // Each action has its own case and there is no default, so a compiler that warns about unhandled
  // enum values can point out a new action without a sentence.
  switch (o.action) {
    case Action::kDeleted:
      // A deletion the registry carried out, though its answer said more.
      if (!o.failure.empty()) {
        return fmt::format("Deleted {}{}, but the registry {}", name_of(o), why_along(o), o.failure);
      }
      return fmt::format("Successfully deleted {}{}", name_of(o), why_along(o));
    case Action::kWouldDelete: return would_delete(o);
    case Action::kKept: return fmt::format("Kept {}: {}", name_of(o), why_kept(o));
    case Action::kSkipped:
      return fmt::format("Skipped {}: it changed after the check", name_of(o));
    case Action::kFailed: return failed(o);
    case Action::kNotReached:
      return fmt::format("Not deleted {}: an earlier tag ended the list", name_of(o));
    case Action::kVanished:
      return fmt::format("{} was deleted too: it was pushed onto a deleted image during the run",
                         name_of(o));
    case Action::kUntagged: return fmt::format("Untagged {}", name_of(o));
    case Action::kWouldUntag: return fmt::format("Would untag {}", name_of(o));
    case Action::kWouldKeep: return fmt::format("Would keep {}: {}", name_of(o), why_kept(o));
    case Action::kMaybeDeleted:
      // A failure text explains the doubt where there is one; without it the run's own stop is the
      // reason.
      if (!o.failure.empty()) return fmt::format("{} may be deleted: {}", name_of(o), o.failure);
      return fmt::format("{} may be deleted: the run was stopped before the registry answered",
                         name_of(o));
    case Action::kDanglingRemoved: return fmt::format("Removed dangling tag {}", name_of(o));
    case Action::kWouldRemoveDangling:
      return fmt::format("Would remove dangling tag {}", name_of(o));
    case Action::kMoved:
      return fmt::format("{} was moved to another image during the run: it stays", name_of(o));
  }
  return {};
}

std::string outcome_json(const Outcome& o) {
  // Tag and digest are in every record, null where unknown, so a reader can rely on the keys. The
  // fields added below appear only when they have a value.
  nlohmann::json record = {
      {"repository", o.repo},
      {"tag", o.tag.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.tag)},
      {"digest", o.digest.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.digest)},
      {"action", kActionNames[static_cast<int>(o.action)]},
      {"reason", json_reason(o)}};
  if (!o.platform.empty()) record["platform"] = o.platform;
  if (!o.placeholder.empty()) record["placeholder"] = o.placeholder;
  if (!o.time.empty()) record["time"] = o.time;
  if (!o.artifact_type.empty()) record["artifact_type"] = o.artifact_type;
  // Names and bodies from the registry may hold any bytes: never throw on them.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string status_words(long status) {
  static constexpr std::pair<long, const char*> kWords[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},         {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"},   {409, "Conflict"},
      {412, "Precondition Failed"}, {429, "Too Many Requests"},    {500, "Internal Server Error"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"},  {504, "Gateway Timeout"}};
  // A status outside the table is shown as its bare number: 404 gives "404 Not Found", 418 just
  // "418".
  for (const auto& [code, words] : kWords) {
    if (code == status) return fmt::format("{} {}", status, words);
  }
  return std::to_string(status);
}

std::string failure_of(const Transferred& reply) {
  // A transport error comes first, since without a complete reply the status and body say nothing
  // useful.
  if (!reply.error.empty()) return reply.error;
  // Trailing line breaks are dropped before escaping, so that they do not show up as escapes at
  // the end: status 500 with the body "oops\n" gives "500 oops".
  std::string_view body = reply.response.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  std::string shown = shown_in_line(body);
  return fmt::format("{} {}", reply.response.status, shown);
}

void record(const std::string& line, bool amiss) {
  emit_line(line);
  // The log gets its copy only when it is a file; `amiss` changes the level there, not the line
  // shown.
  if (!log_is_file()) return;
  if (amiss) {
    // The line is an argument and not the format itself, since braces in a registry's text would
    // otherwise be read as placeholders.
    LOG_WARNING("{}", line);
  } else {
    LOG_INFO("{}", line);
  }
}

void report(const Outcome& o) {
  // Counting comes before the early returns below, so tags kept by a rule reach the summary
  // although they get no line on the screen.
  count(o);
  if (g_json) {
    // In JSON mode every outcome gets a record, even those that would have no line; a log file
    // still receives the sentence.
    emit_record(outcome_json(o));
    if (log_is_file()) LOG_INFO("{}", outcome_line(o));
    return;
  }
  // Tags after the end of the list get no line of their own: the line that
  // ended it says why.
  if (o.action == Action::kNotReached) return;
  // What a rule spared is the log's record of a real run; the screen shows
  // what was done.
  if (o.action == Action::kKept && (is_rule(o.reason) || o.reason == Reason::kUndated)) {
    LOG_INFO("{}", outcome_line(o));
    return;
  }
  record(outcome_line(o), o.action == Action::kSkipped || o.action == Action::kFailed ||
                              o.action == Action::kVanished || o.action == Action::kMoved ||
                              o.action == Action::kMaybeDeleted);
}

std::string interruption_line(size_t not_deleted, size_t repositories_not_reached) {
  // Also used for the last words of a second signal, which pass only the first number, so the line
  // then ends after "not deleted".
  std::string line = fmt::format("Interrupted: {} not deleted",
                                 counted(not_deleted, "chosen tag was", "chosen tags were"));
  if (repositories_not_reached == 0) return line;
  return line + fmt::format("; {} not reached", counted(repositories_not_reached, "repository was",
                                                        "repositories were"));
}

void report_space(const std::string& repo, uint64_t bytes, bool dry_run) {
  // The line names this repository's bytes alone, while the tally gathers all repositories for the
  // summary. add_sizes stops at the largest value instead of wrapping to a small total.
  g_tally.bytes_to_free = add_sizes(g_tally.bytes_to_free, bytes);
  if (dry_run) {
    record(fmt::format("Would free up to {} in {}", iec_size(bytes), repo));
  } else {
    record(fmt::format("Frees up to {} in {} at the next garbage collection", iec_size(bytes), repo));
  }
}

void report_as_json(bool json) { g_json = json; }
bool reporting_json() { return g_json; }

// This also clears the garbage-collection flags, so the hint can be given again in the next run.
void reset_tally() { g_tally = {}; }

// Only the JSON summary shows this.
void note_needs_yes() { g_tally.needs_yes = true; }

void note_garbage_to_collect() { g_tally.garbage = true; }

void say_garbage_collection() {
  // Said once at most between two resets, and only after something was noted as deleted. A caller
  // may say it early; report_summary calls it again without repeating it.
  if (!g_tally.garbage || g_tally.garbage_said) return;
  g_tally.garbage_said = true;
  record("The registry frees the space at its next garbage collection (registry "
         "garbage-collect, without --delete-untagged on distribution 2.x)");
}

void note_interrupted(size_t not_deleted, size_t repositories_not_reached) {
  // Setting the value marks the run as interrupted even when it is 0. The text summary does not
  // mention it; the JSON one does.
  g_tally.interrupted = not_deleted;
  g_tally.repositories_not_reached = repositories_not_reached;
}

void report_summary(size_t repositories, bool dry_run) {
  // Goes first, so that the summary stays the last line.
  say_garbage_collection();
  if (g_json) {
    nlohmann::json summary = {{"repositories", repositories},
                              {"kept", g_tally.kept},
                              {"bytes_to_free", g_tally.bytes_to_free}};
    // A dry run and a real run use different keys, so a reader cannot take a plan for deletions
    // done. Untagged and doubtful counts are left out at 0, while "failed" is present either way.
    if (dry_run) {
      summary["would_delete"] = g_tally.would_delete;
      if (g_tally.would_untag > 0) summary["would_untag"] = g_tally.would_untag;
    } else {
      summary["deleted"] = g_tally.deleted;
      if (g_tally.untagged > 0) summary["untagged"] = g_tally.untagged;
    }
    summary["failed"] = g_tally.failed;
    if (g_tally.maybe_deleted > 0) summary["may_be_deleted"] = g_tally.maybe_deleted;
    if (g_tally.needs_yes) summary["needs_yes"] = true;
    if (g_tally.interrupted) {
      summary["interrupted"] = true;
      summary["not_deleted"] = *g_tally.interrupted;
      if (g_tally.repositories_not_reached > 0) {
        summary["repositories_not_reached"] = g_tally.repositories_not_reached;
      }
    }
    // Only numbers and booleans are in here, so the plain dump cannot fail on invalid UTF-8 as a
    // record with registry text could.
    emit_record(nlohmann::json{{"summary", summary}}.dump());
    return;
  }
  std::string where = counted(repositories, "repository", "repositories");
  if (dry_run) {
    std::string untag =
        g_tally.would_untag > 0 ? fmt::format(", {} would be untagged", g_tally.would_untag) : "";
    std::string failed = g_tally.failed > 0 ? fmt::format(", {} failed", g_tally.failed) : "";
    // A dry run mentions failures only when there are some, while a real run states the count even
    // at 0.
    record(fmt::format("Summary: {} would be deleted{}, {} kept{} in {}{}", g_tally.would_delete,
                       untag, g_tally.kept, failed, where, to_free(g_tally.would_delete)),
           g_tally.failed > 0);
  } else {
    std::string untag = g_tally.untagged > 0 ? fmt::format(", {} untagged", g_tally.untagged) : "";
    std::string maybe = g_tally.maybe_deleted > 0
                            ? fmt::format(", {} may be deleted", g_tally.maybe_deleted)
                            : "";
    // With 3 deleted, 2 untagged and 5 kept this starts "Summary: 3 deleted, 2 untagged, 5 kept, 0
    // failed". A tag in doubt makes the line a warning just as a failure does.
    record(fmt::format("Summary: {} deleted{}, {} kept, {} failed{} in {}{}", g_tally.deleted,
                       untag, g_tally.kept, g_tally.failed, maybe, where,
                       to_free(g_tally.deleted)),
           g_tally.failed > 0 || g_tally.maybe_deleted > 0);
  }
}

}  // namespace regops
