#include "cleanup/deletion_stream.h"

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "cleanup/outcome.h"
#include "common/interrupt.h"
#include "common/logging.h"
#include "registry/names.h"
#include "registry/refusals.h"
#include "registry/registry_client.h"

namespace regops {

bool Deletions::is_in_flight(const std::string& digest) const {
  return std::any_of(in_flight.begin(), in_flight.end(),
                     [&](size_t j) { return jobs[j].digest == digest; });
}

// Whether a digest's DELETE may have gone without our knowing yet: sent
// and unanswered, answered doubtfully, or its lookup unanswered.
bool Deletions::may_have_gone(const std::string& digest) const {
  return is_in_flight(digest) || doubtful.count(digest) || unknown.count(digest);
}

bool Deletions::untag_in_flight(size_t owner) const {
  return std::any_of(in_flight.begin(), in_flight.end(), [&](size_t j) {
    return jobs[j].owner == owner && jobs[j].digest.empty();
  });
}

namespace {

// The images that go with a chosen tag by their digest alone: the image a
// moved tag left behind, platform images and referrers, each as the line of
// a whole run would name it once it went.
void images_with(const DeletionPlan& plan, const PlannedDeletion& d,
                 const std::function<void(Outcome)>& name) {
  const std::string& left_behind = d.details().left_behind;
  if (!left_behind.empty()) {
    name({Action::kDeleted, Reason::kLeftBehind, plan.repo, "", left_behind, d.tag, "", ""});
  }
  for (const PartOfImage& p : d.details().parts) {
    name({Action::kDeleted, Reason::kPlatform, plan.repo, "", p.digest, d.tag, p.platform, ""});
  }
  for (const Referrer& r : d.details().referrers) name(referrer_outcome(plan, d, r, Action::kDeleted));
}

}  // namespace

// What a second signal writes, since it waits for nothing: each tag not yet
// reported that went, with the images that went with it, then each tag and
// image whose DELETE or PUT is still unanswered.
void Deletions::update_last_words() {
  std::vector<Outcome> said, untagged, maybe;
  auto tag_outcome = [&](Action action, const std::string& tag) {
    Reason why = action == Action::kMaybeDeleted ? Reason::kUnanswered : Reason::kNone;
    return Outcome{action, why, plan.repo, tag, "", "", "", ""};
  };
  auto by_digest = [&](Outcome o) {
    if (this->gone(o.digest)) return said.push_back(std::move(o));
    if (!may_have_gone(o.digest)) return;
    o.action = Action::kMaybeDeleted;
    o.reason = Reason::kUnanswered;
    maybe.push_back(std::move(o));
  };
  size_t named = 0;
  for (size_t i = next_to_report; i < plan.deletions.size() && i <= last_owner; ++i) {
    const PlannedDeletion& d = plan.deletions[i];
    std::vector<std::string> tags = {d.tag};
    bool gone = false, unanswered_yet = false;
    if (alone(d.fate)) {
      // A tag on its placeholder, whose DELETE waits for a PUT of another
      // tag, no longer names its image either.
      unanswered_yet = untag_in_flight(i) || untags.on_placeholder(d.tag);
      gone = !unanswered_yet && untags.settled(d.tag) && untags.untagged(d.tag);
    } else if (d.fate == Fate::kDelete) {
      gone = this->gone(*d.lookup.digest);
      unanswered_yet = may_have_gone(*d.lookup.digest);
      tags.insert(tags.end(), d.details().along.begin(), d.details().along.end());
    }
    if (gone || unanswered_yet) {
      ++named;
      Action action = !gone ? Action::kMaybeDeleted
                      : alone(d.fate) ? Action::kUntagged : Action::kDeleted;
      std::vector<Outcome>& into = !gone ? maybe : alone(d.fate) ? untagged : said;
      for (const std::string& tag : tags) into.push_back(tag_outcome(action, tag));
    }
    if (d.fate != Fate::kDelete) continue;
    for (const SignatureTag& sig : d.details().signatures) {
      if (this->gone(sig.digest)) said.push_back(tag_outcome(Action::kDeleted, sig.tag));
      if (may_have_gone(sig.digest)) maybe.push_back(tag_outcome(Action::kMaybeDeleted, sig.tag));
    }
    images_with(plan, d, by_digest);
  }
  said.insert(said.end(), untagged.begin(), untagged.end());
  said.insert(said.end(), maybe.begin(), maybe.end());
  prepare_last_words(plan.repo, said, planned - reported_removed - named);
}

void Deletions::queue(const std::string& digest, size_t owner, bool follow_up) {
  if (!queued.insert(digest).second) return;
  jobs.push_back({digest, owner, std::nullopt, follow_up});
  ready.emplace(owner, jobs.size() - 1);
}

// A DELETE answered 5xx may have been carried out halfway (distribution
// removes the manifest before it untags it): a lookup of the digest tells.
void Deletions::queue_verify(const std::string& digest, size_t owner) {
  jobs.push_back({digest, owner, std::nullopt, false, true, "HEAD"});
  ready.emplace(owner, jobs.size() - 1);
}

// distribution walks a repository's tags while it deletes a manifest, and
// a tag link that a PUT is writing meanwhile breaks the walk: no PUT goes
// while a DELETE is unanswered, and no DELETE while a PUT is.
bool Deletions::must_wait(const Job& job) const {
  if (job.method != "PUT" && job.method != "DELETE") return false;
  const char* other = job.method == "PUT" ? "DELETE" : "PUT";
  return std::any_of(in_flight.begin(), in_flight.end(),
                     [&](size_t j) { return jobs[j].method == other; });
}

void Deletions::queue_untag(HttpRequest request, size_t owner) {
  std::string method = request.method;
  jobs.push_back({"", owner, std::move(request), false, false, method});
  ready.emplace(owner, jobs.size() - 1);
}

void Deletions::start() {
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
    if (!d.details().left_behind.empty()) queue(d.details().left_behind, i, true);
    for (const PartOfImage& p : d.details().parts) follow_ups.emplace(p.parent, std::pair(p.digest, i));
    for (const SignatureTag& sig : d.details().signatures) {
      follow_ups.emplace(sig.of, std::pair(sig.digest, i));
    }
    for (const Referrer& r : d.details().referrers) follow_ups.emplace(r.subject, std::pair(r.digest, i));
  }
}

std::optional<HttpRequest> Deletions::next() {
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
void Deletions::drop_what_cannot_go() {
  while ((no_right || !no_deletes.empty()) && !ready.empty()) {
    const Job& job = jobs[ready.begin()->second];
    if (job.untag || job.verify) return;
    replies[job.digest] = Transferred{{}, no_right ? kNotSentNoRight : kNotSentNoDeletes};
    ready.erase(ready.begin());
  }
}

void Deletions::done(size_t id, Transferred reply) {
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
bool Deletions::is_doubtful(const Job& job, const Transferred& reply) {
  if (!reply.error.empty()) return !reply.unsent && !reply.error.starts_with(kNoToken);
  return reply.response.status >= 500 || (reply.response.status == 404 && !job.follow_up);
}

// Why a DELETE may have gone, when the lookup after its doubtful answer
// had no answer either; kNoReplyInterrupted where the run's stop is why.
std::string Deletions::unknown_after(const Transferred& first, const Transferred& lookup) {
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
void Deletions::verified(const Job& job, Transferred lookup) {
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

void Deletions::settle_digest(const Job& job, Transferred reply, bool deleted) {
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

bool Deletions::pending(const std::string& digest) const {
  return queued.count(digest) && !replies.count(digest);
}

// Whether every request for the tag has its reply; no more can then be
// queued for it, since follow-ups are queued as their replies come.
bool Deletions::settled(const PlannedDeletion& d) const {
  if (alone(d.fate)) return untags.settled(d.tag);
  if (d.fate != Fate::kDelete) return true;
  if (!replies.count(*d.lookup.digest) || pending(d.details().left_behind)) return false;
  for (const PartOfImage& p : d.details().parts) {
    if (pending(p.digest)) return false;
  }
  for (const SignatureTag& sig : d.details().signatures) {
    if (pending(sig.digest)) return false;
  }
  return std::none_of(d.details().referrers.begin(), d.details().referrers.end(),
                      [&](const Referrer& r) { return pending(r.digest); });
}

}  // namespace regops
