#include "cleanup/deletion_loop.h"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>

#include "cleanup/check_again.h"
#include "cleanup/deletion_stream.h"
#include "cleanup/last_listing.h"
#include "cleanup/outcome.h"
#include "common/interrupt.h"
#include "common/logging.h"
#include "common/text.h"
#include "registry/names.h"
#include "registry/refusals.h"
#include "term/output.h"

namespace regops {

// Reports the chosen tags whose outcome is known, in order; at the end
// (`last`), every tag that has one, passing over those that got none.
void Deletions::report_ready(bool last) {
  // A lookup the run ended before leaves its DELETE's outcome unknown.
  if (last) {
    for (auto& [digest, first] : doubtful) {
      unknown.insert(digest);
      replies[digest] = std::move(first);
    }
    doubtful.clear();
  }
  for (; next_to_report < plan.deletions.size(); ++next_to_report) {
    const PlannedDeletion& d = plan.deletions[next_to_report];
    if (!settled(d) && !last) return;
    if (removes_tag(d.fate)) ++reported;
    if (d.fate == Fate::kDelete && gone(*d.lookup.digest)) ++reported_removed;
    if (alone(d.fate) && untags.untagged(d.tag)) ++reported_removed;
    if (d.fate == Fate::kDelete && !replies.count(*d.lookup.digest)) continue;
    if (alone(d.fate) && !untags.settled(d.tag)) continue;
    report_tag(d);
  }
}

void Deletions::report_tag(const PlannedDeletion& d) {
  if (d.fate != Fate::kKeptShared && d.fate != Fate::kKeptInIndex &&
      d.fate != Fate::kNotReached) {
    lookup_lines(d);
  }
  if (alone(d.fate)) return report_untag(d);
  if (d.fate != Fate::kDelete) {
    if (d.fate == Fate::kSkipped || d.fate == Fate::kEndsHere) finished = false;
    report_kept_or_stopped(plan, d);
    return;
  }
  const std::string& digest = *d.lookup.digest;
  Outcome chosen = outcome_of(plan, Action::kDeleted,
                              d.details().same_as.empty() ? Reason::kNone : Reason::kSameImage, d.tag,
                              digest);
  chosen.other = d.details().same_as;
  if (!outcome(chosen)) {
    if (!unknown.count(digest)) return;
    for (const std::string& other : d.details().along) {
      report({Action::kMaybeDeleted, Reason::kUnanswered, plan.repo, other, digest, d.tag, "", ""});
    }
    return;
  }
  deleted_tags.insert(d.tag);
  for (const std::string& other : d.details().along) {
    report({Action::kDeleted, Reason::kSameImage, plan.repo, other, digest, d.tag, "", ""});
    deleted_tags.insert(other);
  }
  if (replies.count(d.details().left_behind)) {
    outcome({Action::kDeleted, Reason::kLeftBehind, plan.repo, "", d.details().left_behind, d.tag, "", ""});
  }
  for (const PartOfImage& p : d.details().parts) {
    if (!replies.count(p.digest)) continue;  // its index stayed
    outcome({Action::kDeleted, Reason::kPlatform, plan.repo, "", p.digest, d.tag, p.platform, ""});
  }
  for (const Referrer& r : d.details().referrers) {
    if (replies.count(r.digest)) outcome(referrer_outcome(plan, d, r, Action::kDeleted));
  }
  for (const SignatureTag& sig : d.details().signatures) {
    if (!replies.count(sig.digest)) continue;
    if (outcome({Action::kDeleted, Reason::kSignature, plan.repo, sig.tag, sig.digest, d.tag, "",
                 ""})) {
      deleted_tags.insert(sig.tag);
    }
  }
}

void Deletions::report_untag(const PlannedDeletion& d) {
  bool names_nothing = d.fate == Fate::kDangling;
  Outcome o = untags.outcome(
      outcome_of(plan, names_nothing ? Action::kDanglingRemoved : Action::kUntagged, Reason::kNone,
                 d.tag, d.lookup.digest.value_or("")));
  if (o.action == Action::kFailed && o.reason == Reason::kNoDelete) said_once_no_deletes(o);
  report(o);
  if (untags.untagged(d.tag)) {
    if (names_nothing) deleted_tags.insert(d.tag);
    // A tag DELETE frees nothing; a placeholder deleted by digest does.
    any_deleted |= *registry.untag_way == UntagWay::kPlaceholder;
  } else {
    finished = false;
  }
}

// The lines of the tag's lookup, as the loop would log them one by one.
void Deletions::lookup_lines(const PlannedDeletion& d) {
  LOG_DEBUG("Fetching manifest for {}:{}", plan.repo, d.tag);
  LOG_DEBUG("Manifest URL: {}", manifest_url(registry, plan.repo, d.tag));
  if (d.lookup.status != 200) return;
  // As the registry sent it; a digest hashed from the bytes where it sent none.
  std::string shown = !d.lookup.received.empty() ? d.lookup.received
                      : d.lookup.digest          ? *d.lookup.digest
                                                 : std::string("None");
  LOG_DEBUG("Digest for {}:{} is {}", plan.repo, d.tag, shown);
}

// A registry that deletes nothing is said once for the repository; every
// other chosen tag is one it did not reach.
void Deletions::said_once_no_deletes(Outcome& o) {
  if (no_deletes.empty()) no_deletes = untags.no_delete_words();
  o.reason = Reason::kNoDelete;
  o.failure = no_deletes;
  if (said_no_deletes) o.action = Action::kNotReached;
  said_no_deletes = true;
}

// A refusal the operator can act on, said in words.
void Deletions::in_words(Outcome& o, const HttpResponse& reply) {
  Refusal r = read_refusal(reply);
  switch (r.kind) {
    case RefusalKind::kProtected:
      o.reason = Reason::kProtected;
      o.failure = fmt::format("{}: {}", r.code, r.message);
      return;
    case RefusalKind::kReferenced:
      o.reason = Reason::kReferenced;
      o.failure = r.code;
      return;
    case RefusalKind::kNoRight:
      // Said once a repository; the DELETEs refused the same way after it
      // count as not sent.
      o.reason = Reason::kNoRight;
      o.other = registry.credentials ? registry.credentials->user : "";
      if (said_no_right) o.action = Action::kNotReached;
      said_no_right = true;
      return;
    case RefusalKind::kOther: return;
  }
}

// Reports one DELETE: the outcome as given when the registry deleted it,
// else its failure. True when it was deleted.
bool Deletions::outcome(Outcome o) {
  const Transferred& t = replies.at(o.digest);
  LOG_DEBUG("Deleting manifest at {}", manifest_url(registry, plan.repo, o.digest));
  if (t.error.empty()) LOG_DEBUG("Delete response: {}", failure_of(t));
  if (gone(o.digest)) {
    // Said once, on the line of what was chosen: the record of a deletion
    // the registry carried out but did not answer cleanly.
    if (auto note = notes.find(o.digest); note != notes.end() && o.reason != Reason::kSameImage) {
      o.failure = note->second;
      finished = false;
    }
    report(o);
    any_deleted = true;
    return true;
  }
  if (unknown.count(o.digest)) {
    o.action = Action::kMaybeDeleted;
    o.reason = Reason::kUnanswered;
    o.failure = t.error == kNoReplyInterrupted ? "" : t.error;
    report(o);
    finished = false;
    // A registry that answers nothing stops the run.
    if (!o.failure.empty() && first_error.empty()) first_error = o.failure;
    return false;
  }
  o.action = Action::kFailed;
  o.reason = Reason::kNone;
  o.failure = failure_of(t);
  if (t.error.empty()) in_words(o, t.response);
  if (t.error == kNotSentNoRight) {
    o.action = Action::kNotReached;
    o.reason = Reason::kNoRight;
  }
  if (plan.untag && (t.error == kNotSentNoDeletes ||
                     (t.error.empty() && deletes_turned_off(t.response)))) {
    said_once_no_deletes(o);
  }
  report(o);
  finished = false;
  // A request that had no reply stops the run; one refused a token is its
  // own failure, and the run goes on.
  if (!t.error.empty() && t.error != kNoReplyInterrupted && t.error != kNotSentNoRight &&
      t.error != kNotSentNoDeletes &&
      !t.error.starts_with(kNoToken) && first_error.empty()) {
    first_error = t.error;
  }
  return false;
}

namespace {

size_t planned_count(const DeletionPlan& plan) {
  return std::count_if(plan.deletions.begin(), plan.deletions.end(),
                       [](const PlannedDeletion& d) { return removes_tag(d.fate); });
}

}  // namespace

LoopResult delete_image_tag(const Registry& registry, DeletionPlan& plan,
                            const LoopHooks& hooks) {
  if (planned_count(plan) == 0) {
    // Nothing to delete: the lines of the tags that stay, and no request.
    Deletions none(registry, plan);
    none.report_ready(true);
    return {none.finished, true, 0};
  }
  std::vector<std::string> seen = confirmation_entries(plan);
  try {
    if (!look_again(registry, plan, hooks) || interrupted()) {
      return {false, true, planned_count(plan)};
    }
  } catch (const RunInterrupted&) {
    return {false, true, planned_count(plan)};
  }
  std::vector<std::string> now = confirmation_entries(plan);
  bool something_new = std::any_of(now.begin(), now.end(), [&](const std::string& e) {
    return std::find(seen.begin(), seen.end(), e) == seen.end();
  });
  if (something_new && hooks.agree && !hooks.agree(plan)) return {false, false, 0};

  Deletions run(registry, plan);
  size_t total = planned_count(plan);
  Progress window = open_window(hooks, fmt::format("Deleting {} of {}", counted(total, "tag", "tags"), plan.repo));
  BatchFeed feed{[&] { return run.next(); },
                 [&](size_t id, Transferred reply) { run.done(id, std::move(reply)); },
                 [&, shown = esc_interrupts(window)] { return shown(run.reported, total); },
                 true};
  auto space_note = [&] {
    if (window) window(total, total);
    std::vector<std::string_view> gone;
    for (const std::string& digest : run.went) gone.push_back(digest);
    if (!gone.empty()) report_space(plan.repo, bytes_to_free(plan.sizes, gone), false);
    if (run.any_deleted) note_garbage_to_collect();
  };
  run.planned = total;
  try {
    run.start();
    stream_to_registry(registry, feed);
    // A tag left on its placeholder would name an image nobody made.
    if (interrupted()) run.untags.finish_placeholders();
    forget_last_words(plan.repo);
    run.report_ready(true);
  } catch (...) {
    forget_last_words(plan.repo);
    // What the registry already answered is reported before the run ends.
    try {
      run.report_ready(true);
    } catch (...) {
    }
    space_note();
    throw;
  }
  space_note();
  LoopResult result{run.finished, true, 0};
  if (interrupted()) {
    for (const PlannedDeletion& d : plan.deletions) {
      if (alone(d.fate) && !run.untags.untagged(d.tag)) ++result.not_deleted;
      if (d.fate != Fate::kDelete) continue;
      // What may have gone is named so, and is not counted as left.
      if (!run.replies.count(*d.lookup.digest)) ++result.not_deleted;
    }
    result.finished = false;
    return result;
  }
  // A DELETE that got no reply stops the run as it would have one at a time,
  // once every tag's outcome is on the screen.
  if (!run.first_error.empty()) throw std::runtime_error(run.first_error);
  if (run.any_deleted && !list_after(registry, plan, run.deleted_tags, !run.notes.empty())) {
    result.finished = false;
  }
  return result;
}

}  // namespace regops
