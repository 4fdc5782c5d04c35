#include "cleanup/deletion_loop.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "common/interrupt.h"
#include "registry/registry_client.h"
#include "common/logging.h"
#include "common/text.h"
#include "term/output.h"
#include "registry/names.h"
#include "cleanup/check_again.h"
#include "cleanup/last_listing.h"
#include "cleanup/outcome.h"
#include "cleanup/untagging.h"
#include "registry/refusals.h"

namespace regops {
namespace {

bool is_deleted(const Transferred& t) { return t.error.empty() && t.response.status == 202; }

// The error of a DELETE not sent: the user was seen to lack the right.
constexpr const char* kNotSentNoRight = "not sent: the user may not delete here";
constexpr const char* kNotSentNoDeletes = "not sent: the registry deletes no manifest";

// A chosen tag removed without an image: untagged, or dangling.
bool alone(Fate f) { return f == Fate::kUntag || f == Fate::kDangling; }

// The DELETEs of a plan as one stream: each image by digest, and as soon as
// an index's DELETE is answered, the platform images it takes, then the
// signatures of what went. Work for earlier chosen tags goes out first.
// Every chosen tag's lines are reported as soon as its work and every
// earlier tag's is settled.
struct Deletions {
  struct Job {
    std::string digest;  // what is deleted; empty for a request of an untag
    size_t owner;        // the chosen tag it is done for
    std::optional<HttpRequest> untag = std::nullopt;
    bool follow_up = false;  // sent once what it goes with was deleted
    bool verify = false;     // a lookup of a digest whose DELETE answered 5xx
    std::string method = "DELETE";  // what it sends, kept once the request is sent
  };
  Deletions(const Registry& r, const DeletionPlan& p) : registry(r), plan(p), untags(r, p.repo) {}

  const Registry& registry;
  const DeletionPlan& plan;
  Untagging untags;
  std::vector<Job> jobs;
  std::set<std::pair<size_t, size_t>> ready;  // (owner, job)
  std::vector<size_t> sent;                   // job of each request, in sending order
  std::map<std::string, Transferred> replies;  // by digest
  std::set<std::string> went;  // digests the registry deleted
  std::map<std::string, Transferred> doubtful;  // 5xx answers awaiting their lookup
  // Digests whose DELETE had no answer, nor the lookup after it: they may
  // have gone.
  std::set<std::string> unknown;
  // What the registry said beside a deletion it carried out ("reported:
  // …", "answered 500: …"), by digest.
  std::map<std::string, std::string> notes;
  std::set<std::string> queued;
  // What may go once a digest's DELETE is answered: (digest, chosen tag).
  std::multimap<std::string, std::pair<std::string, size_t>> follow_ups;
  std::set<std::string> deleted_tags;
  size_t next_to_report = 0, reported = 0;
  size_t planned = 0;           // chosen tags to remove
  size_t reported_removed = 0;  // of those, reported as gone
  std::string first_error;  // a DELETE that got no reply
  bool no_right = false;    // a DELETE showed the user may not delete here
  bool said_no_right = false;
  // An untagging plan on a registry with deletes turned off changes nothing:
  // said once, how the registry said it.
  std::string no_deletes;
  bool said_no_deletes = false;
  bool finished = true;
  bool any_deleted = false;  // by digest: the registry has space to free
  std::set<size_t> in_flight;  // jobs sent and not answered
  size_t last_owner = 0;       // the last chosen tag any request was sent for

  bool gone(const std::string& digest) const { return went.count(digest) > 0; }

  bool is_in_flight(const std::string& digest) const {
    return std::any_of(in_flight.begin(), in_flight.end(),
                       [&](size_t j) { return jobs[j].digest == digest; });
  }

  // Whether a digest's DELETE may have gone without our knowing yet: sent
  // and unanswered, answered doubtfully, or its lookup unanswered.
  bool may_have_gone(const std::string& digest) const {
    return is_in_flight(digest) || doubtful.count(digest) || unknown.count(digest);
  }

  bool untag_in_flight(size_t owner) const {
    return std::any_of(in_flight.begin(), in_flight.end(), [&](size_t j) {
      return jobs[j].owner == owner && jobs[j].digest.empty();
    });
  }

  // What a second signal writes, since it waits for nothing: each tag not yet
  // reported that went, and each whose DELETE or PUT is still unanswered.
  void update_last_words() {
    std::vector<std::string> tags_went, tags_untagged, maybe;
    size_t named = 0;
    for (size_t i = next_to_report; i < plan.deletions.size() && i <= last_owner; ++i) {
      const PlannedDeletion& d = plan.deletions[i];
      std::vector<std::string> tags;
      bool gone = false, unanswered_yet = false;
      if (alone(d.fate)) {
        unanswered_yet = untag_in_flight(i);
        gone = !unanswered_yet && untags.settled(d.tag) && untags.untagged(d.tag);
        tags = {d.tag};
      } else if (d.fate == Fate::kDelete) {
        gone = this->gone(*d.lookup.digest);
        unanswered_yet = may_have_gone(*d.lookup.digest);
        tags = {d.tag};
        tags.insert(tags.end(), d.along.begin(), d.along.end());
        for (const SignatureTag& sig : d.signatures) {
          if (this->gone(sig.digest)) tags_went.push_back(sig.tag);
          if (may_have_gone(sig.digest)) maybe.push_back(sig.tag);
        }
      }
      if (!gone && !unanswered_yet) continue;
      ++named;
      std::vector<std::string>& into = !gone ? maybe : alone(d.fate) ? tags_untagged : tags_went;
      into.insert(into.end(), tags.begin(), tags.end());
    }
    prepare_last_words(plan.repo, tags_went, tags_untagged, maybe,
                       planned - reported_removed - named);
  }


  void queue(const std::string& digest, size_t owner, bool follow_up = false) {
    if (!queued.insert(digest).second) return;
    jobs.push_back({digest, owner, std::nullopt, follow_up});
    ready.emplace(owner, jobs.size() - 1);
  }

  // A DELETE answered 5xx may have been carried out halfway (distribution
  // removes the manifest before it untags it): a lookup of the digest tells.
  void queue_verify(const std::string& digest, size_t owner) {
    jobs.push_back({digest, owner, std::nullopt, false, true, "HEAD"});
    ready.emplace(owner, jobs.size() - 1);
  }

  // distribution walks a repository's tags while it deletes a manifest, and
  // a tag link that a PUT is writing meanwhile breaks the walk: no PUT goes
  // while a DELETE is unanswered, and no DELETE while a PUT is.
  bool must_wait(const Job& job) const {
    if (job.method != "PUT" && job.method != "DELETE") return false;
    const char* other = job.method == "PUT" ? "DELETE" : "PUT";
    return std::any_of(in_flight.begin(), in_flight.end(),
                       [&](size_t j) { return jobs[j].method == other; });
  }

  void queue_untag(HttpRequest request, size_t owner) {
    std::string method = request.method;
    jobs.push_back({"", owner, std::move(request), false, false, method});
    ready.emplace(owner, jobs.size() - 1);
  }

  void start() {
    std::vector<std::string> to_untag;
    std::set<std::string> dangling;  // chosen tags that name no manifest
    for (const PlannedDeletion& d : plan.deletions) {
      if (alone(d.fate)) to_untag.push_back(d.tag);
      if (d.fate == Fate::kDangling) dangling.insert(d.tag);
    }
    if (!to_untag.empty()) untags.prepare(to_untag, dangling);
    if (plan.untag && *registry.untag_way == UntagWay::kNone) no_deletes = untags.no_delete_words();
    for (size_t i = 0; i < plan.deletions.size(); ++i) {
      const PlannedDeletion& d = plan.deletions[i];
      if (alone(d.fate)) {
        if (std::optional<HttpRequest> r = untags.first(d.tag)) queue_untag(std::move(*r), i);
      }
      if (d.fate != Fate::kDelete) continue;
      queue(*d.lookup.digest, i);
      if (!d.left_behind.empty()) queue(d.left_behind, i, true);
      for (const PartOfImage& p : d.parts) follow_ups.emplace(p.parent, std::pair(p.digest, i));
      for (const SignatureTag& sig : d.signatures) {
        follow_ups.emplace(sig.of, std::pair(sig.digest, i));
      }
      for (const Referrer& r : d.referrers) follow_ups.emplace(r.subject, std::pair(r.digest, i));
    }
  }

  std::optional<HttpRequest> next() {
    drop_what_cannot_go();
    if (ready.empty()) return std::nullopt;
    auto first = ready.begin();
    // Once the run is interrupted only the lookups after doubtful answers go.
    if (interrupted()) {
      first = std::find_if(ready.begin(), ready.end(),
                           [&](const auto& r) { return jobs[r.second].verify; });
      if (first == ready.end()) return std::nullopt;
    }
    size_t job = first->second;
    // Earlier work first: what must wait holds back what comes after it.
    if (must_wait(jobs[job])) return std::nullopt;
    ready.erase(first);
    sent.push_back(job);
    in_flight.insert(job);
    last_owner = std::max(last_owner, jobs[job].owner);
    update_last_words();
    if (jobs[job].untag) return std::move(*jobs[job].untag);
    if (jobs[job].verify) {
      HttpRequest lookup = bare_request(
          "HEAD", manifest_url(registry, plan.repo, jobs[job].digest), {kManifestAccept});
      lookup.settles = true;
      return lookup;
    }
    return bare_request("DELETE", manifest_url(registry, plan.repo, jobs[job].digest));
  }

  // Once the registry has said the user may not delete here, no other
  // DELETE of the repository is sent only to be refused the same way.
  void drop_what_cannot_go() {
    while ((no_right || !no_deletes.empty()) && !ready.empty()) {
      const Job& job = jobs[ready.begin()->second];
      if (job.untag || job.verify) return;
      replies[job.digest] = Transferred{{}, no_right ? kNotSentNoRight : kNotSentNoDeletes};
      ready.erase(ready.begin());
    }
  }

  void done(size_t id, Transferred reply) {
    in_flight.erase(sent[id]);
    struct Update {  // the record a second signal writes follows every reply
      Deletions& d;
      ~Update() { d.update_last_words(); }
    } update{*this};
    const Job job = jobs[sent[id]];  // queue() may move the jobs
    if (job.digest.empty()) {
      const std::string& tag = plan.deletions[job.owner].tag;
      if (std::optional<HttpRequest> more = untags.answered(tag, std::move(reply))) {
        queue_untag(std::move(*more), job.owner);
      }
      report_ready(false);
      return;
    }
    if (job.verify) return verified(job, std::move(reply));
    // Given up at the end of an interruption's grace: no time is left to look.
    if (reply.error == kNoReplyInterrupted) {
      unknown.insert(job.digest);
      return settle_digest(job, std::move(reply), false);
    }
    if (reply.error.empty() && read_refusal(reply.response).kind == RefusalKind::kNoRight) {
      no_right = true;
    }
    if (plan.untag && reply.error.empty() && deletes_turned_off(reply.response)) {
      no_deletes = status_and_code(reply.response);
    }
    if (is_doubtful(job, reply)) {
      doubtful[job.digest] = std::move(reply);
      queue_verify(job.digest, job.owner);
      return;
    }
    // What a registry deleted with its subject (Harbor's cascade, Quay's
    // collection of what no tag names) is gone when its own DELETE comes.
    bool deleted = is_deleted(reply) ||
                   (job.follow_up && reply.error.empty() && reply.response.status == 404);
    if (is_deleted(reply)) {
      if (std::string errors = reported_errors(reply.response); !errors.empty()) {
        notes[job.digest] = "reported: " + errors;
      }
    }
    settle_digest(job, std::move(reply), deleted);
  }

  // An answer that does not say whether the DELETE was carried out: a 5xx
  // (distribution untags after it deletes), a 404 where the check had just
  // found the manifest (the request went again after a dropped connection),
  // or no answer at all (the connection dropped, the reply timed out).
  static bool is_doubtful(const Job& job, const Transferred& reply) {
    if (!reply.error.empty()) return !reply.unsent && !reply.error.starts_with(kNoToken);
    return reply.response.status >= 500 || (reply.response.status == 404 && !job.follow_up);
  }

  // Why a DELETE may have gone, when the lookup after its doubtful answer
  // had no answer either; kNoReplyInterrupted where the run's stop is why.
  static std::string unknown_after(const Transferred& first, const Transferred& lookup) {
    if (first.error == kNoReplyInterrupted ||
        (!first.error.empty() && lookup.error == kNoReplyInterrupted)) {
      return kNoReplyInterrupted;
    }
    std::string answer = first.error.empty() ? "answered " + failure_of(first)
                                             : "had no answer (" + first.error + ")";
    if (lookup.error == kNoReplyInterrupted) {
      return fmt::format("its DELETE {}, and the run was stopped before the lookup after it "
                         "was answered", answer);
    }
    return fmt::format("its DELETE {}, and the lookup after it had none ({})", answer,
                       lookup.error);
  }

  // The lookup after a doubtful answer: a 404 says the manifest went.
  void verified(const Job& job, Transferred lookup) {
    Transferred first = std::move(doubtful.at(job.digest));
    doubtful.erase(job.digest);
    bool deleted = lookup.error.empty() && lookup.response.status == 404;
    if (!lookup.error.empty()) {
      unknown.insert(job.digest);
      first = Transferred{{}, unknown_after(first, lookup)};
    }
    // A 5xx is said beside the deletion; a 404 or a lost answer was the
    // deletion itself, answered late or twice.
    if (deleted && first.error.empty() && first.response.status >= 500) {
      notes[job.digest] = fmt::format("answered {}: {}", first.response.status,
                                      registry_errors(first.response));
      LOG_DEBUG("{}@{} answers 404 after its DELETE answered {}", plan.repo, job.digest,
                first.response.status);
    }
    if (deleted && !first.error.empty()) first = Transferred{};  // no reply to stop the run
    settle_digest(job, std::move(first), deleted);
    report_ready(false);
  }

  void settle_digest(const Job& job, Transferred reply, bool deleted) {
    replies[job.digest] = std::move(reply);
    if (deleted) {
      went.insert(job.digest);
      // Nothing that an index lists goes while the index stays, and no
      // signature goes while what it signs stays.
      auto [from, to] = follow_ups.equal_range(job.digest);
      for (auto it = from; it != to; ++it) queue(it->second.first, it->second.second, true);
    }
    report_ready(false);
  }

  bool pending(const std::string& digest) const {
    return queued.count(digest) && !replies.count(digest);
  }

  // Whether every request for the tag has its reply; no more can then be
  // queued for it, since follow-ups are queued as their replies come.
  bool settled(const PlannedDeletion& d) const {
    if (alone(d.fate)) return untags.settled(d.tag);
    if (d.fate != Fate::kDelete) return true;
    if (!replies.count(*d.lookup.digest) || pending(d.left_behind)) return false;
    for (const PartOfImage& p : d.parts) {
      if (pending(p.digest)) return false;
    }
    for (const SignatureTag& sig : d.signatures) {
      if (pending(sig.digest)) return false;
    }
    return std::none_of(d.referrers.begin(), d.referrers.end(),
                        [&](const Referrer& r) { return pending(r.digest); });
  }

  // Reports the chosen tags whose outcome is known, in order; at the end
  // (`last`), every tag that has one, passing over those that got none.
  void report_ready(bool last) {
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

  void report_tag(const PlannedDeletion& d) {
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
                                d.same_as.empty() ? Reason::kNone : Reason::kSameImage, d.tag,
                                digest);
    chosen.other = d.same_as;
    if (!outcome(chosen)) {
      if (!unknown.count(digest)) return;
      for (const std::string& other : d.along) {
        report({Action::kMaybeDeleted, Reason::kUnanswered, plan.repo, other, digest, d.tag, "", ""});
      }
      return;
    }
    deleted_tags.insert(d.tag);
    for (const std::string& other : d.along) {
      report({Action::kDeleted, Reason::kSameImage, plan.repo, other, digest, d.tag, "", ""});
      deleted_tags.insert(other);
    }
    if (replies.count(d.left_behind)) {
      outcome({Action::kDeleted, Reason::kLeftBehind, plan.repo, "", d.left_behind, d.tag, "", ""});
    }
    for (const PartOfImage& p : d.parts) {
      if (!replies.count(p.digest)) continue;  // its index stayed
      outcome({Action::kDeleted, Reason::kPlatform, plan.repo, "", p.digest, d.tag, p.platform, ""});
    }
    for (const Referrer& r : d.referrers) {
      if (replies.count(r.digest)) outcome(referrer_outcome(plan, d, r, Action::kDeleted));
    }
    for (const SignatureTag& sig : d.signatures) {
      if (!replies.count(sig.digest)) continue;
      if (outcome({Action::kDeleted, Reason::kSignature, plan.repo, sig.tag, sig.digest, d.tag, "",
                   ""})) {
        deleted_tags.insert(sig.tag);
      }
    }
  }

  void report_untag(const PlannedDeletion& d) {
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
  void lookup_lines(const PlannedDeletion& d) {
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
  void said_once_no_deletes(Outcome& o) {
    if (no_deletes.empty()) no_deletes = untags.no_delete_words();
    o.reason = Reason::kNoDelete;
    o.failure = no_deletes;
    if (said_no_deletes) o.action = Action::kNotReached;
    said_no_deletes = true;
  }

  // A refusal the operator can act on, said in words.
  void in_words(Outcome& o, const HttpResponse& reply) {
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
  bool outcome(Outcome o) {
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
};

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
