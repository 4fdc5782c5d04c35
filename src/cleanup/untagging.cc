#include "cleanup/untagging.h"
#include "registry/refusals.h"

#include <fmt/core.h>

#include <chrono>

#include "common/interrupt.h"
#include "common/logging.h"

namespace regops {
namespace {

// Failures come back as reply.error instead of exceptions, so a caller can settle the tag and go
// on. An interruption gets its own text, which after_put() looks for.
Transferred sent_alone(const Registry& registry, HttpRequest request) {
  Transferred reply;
  try {
    reply.response = send_one(registry, std::move(request));
  } catch (const RunInterrupted&) {
    reply.error = kNoReplyInterrupted;
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

}  // namespace

void Untagging::prepare(const std::vector<std::string>& tags,
                        const std::set<std::string>& dangling) {
  for (const std::string& tag : tags) states_[tag].dangling = dangling.count(tag) > 0;
  UntagWay& way = *registry_.untag_way;
  std::vector<std::string> waiting;
  // One tag is often enough: its 202 sets the way and the next pass breaks, leaving the rest to
  // first(). A tag that fails for a reason of its own is settled, and the next one is tried.
  for (const std::string& tag : tags) {
    if (way == UntagWay::kTagDelete || way == UntagWay::kPlaceholder || interrupted()) break;
    // The first answer decides the way for the run; one that says neither
    // (a refusal for another reason) is that tag's failure.
    State& s = states_[tag];
    Transferred reply{send_one(registry_, tag_delete_request(registry_, repo_, tag)), ""};
    LOG_DEBUG("Tag delete for {}:{}: {}", repo_, tag, failure_of(reply));
    if (is_success(reply, 202)) {
      way = UntagWay::kTagDelete;
      settle(s, reply, true);
    } else if (deletes_nothing(reply.response)) {
      // A placeholder could never be deleted again: nothing is pushed.
      way = UntagWay::kNone;
      fail_all(tags, reply, Reason::kNoDelete);
      return;
    } else if (deletes_by_digest_only(reply.response)) {
      // Until the proof succeeds the way stays unknown, and first() sends nothing. Tags that
      // already failed in this loop are not tried again.
      way = UntagWay::kUnknown;
      for (const std::string& t : tags) {
        if (states_[t].step != Step::kDone) waiting.push_back(t);
      }
      return take_placeholder_way(waiting);
    } else {
      settle(s, reply, false);
    }
  }
  // When the way was kPlaceholder from the start, the loop sent nothing, but this repository still
  // needs the placeholder's config.
  if (way != UntagWay::kPlaceholder || interrupted()) return;
  for (const std::string& tag : tags) {
    if (states_[tag].step != Step::kDone) waiting.push_back(tag);
  }
  take_placeholder_way(waiting);
}

// The empty config into the repository, and, once a run, the proof that a
// placeholder pushed by digest is deleted again; a refusal settles every
// waiting tag before any of them is moved.
void Untagging::take_placeholder_way(const std::vector<std::string>& waiting) {
  if (waiting.empty() || interrupted()) return;
  if (std::optional<HttpResponse> refusal = place_empty_config(registry_, repo_)) {
    bool denied = denies_push(*refusal);
    fail_all(waiting, {*refusal, ""}, denied ? Reason::kNoPush : Reason::kUntag,
             denied ? "" : " (uploading the placeholder's config)");
    return;
  }
  if (*registry_.untag_way == UntagWay::kPlaceholder) return;
  if (std::optional<Refusal> refusal = prove_placeholders()) {
    const Transferred& reply = refusal->reply;
    // Only this refusal changes the way, to kNone; after the others it is left as it was, so a
    // later prepare() can try again.
    if (reply.error.empty() && deletes_nothing(reply.response)) {
      *registry_.untag_way = UntagWay::kNone;
      return fail_all(waiting, reply, Reason::kNoDelete);
    }
    if (refusal->push && reply.error.empty() && denies_push(reply.response)) {
      return fail_all(waiting, reply, Reason::kNoPush);
    }
    return fail_all(waiting, reply, Reason::kUntag,
                    refusal->push ? " (pushing a placeholder by its digest)"
                                  : " (deleting a placeholder by its digest)");
  }
  *registry_.untag_way = UntagWay::kPlaceholder;
}

// Pushes a placeholder by its digest alone and deletes it; the refusal when
// either does not go.
std::optional<Untagging::Refusal> Untagging::prove_placeholders() {
  // The probe is addressed by its own digest, so no tag moves whichever step fails.
  Placeholder probe = placeholder_for(repo_, "(none)", std::chrono::system_clock::now());
  Transferred put = sent_alone(registry_, placeholder_request(registry_, repo_, probe.digest, probe));
  LOG_DEBUG("Placeholder pushed by digest in {}: {}", repo_, failure_of(put));
  if (!is_success(put, 201)) return Refusal{put, true};
  Transferred del = sent_alone(
      registry_, bare_request("DELETE", manifest_url(registry_, repo_, probe.digest)));
  LOG_DEBUG("Placeholder deleted by digest in {}: {}", repo_, failure_of(del));
  if (!is_success(del, 202)) return Refusal{del, false};
  return std::nullopt;
}

// The status must match exactly: a 200 to a DELETE that should give 202 counts as a failure.
bool Untagging::is_success(const Transferred& reply, long status) {
  return reply.error.empty() && reply.response.status == status;
}

void Untagging::fail_all(const std::vector<std::string>& tags, const Transferred& refusal,
                         Reason why, const std::string& note) {
  if (why == Reason::kNoDelete && refusal.error.empty()) {
    no_delete_words_ = status_and_code(refusal.response);
  }
  for (const std::string& tag : tags) {
    if (states_[tag].step != Step::kDone) settle(states_[tag], refusal, false, why, note);
  }
}

HttpRequest Untagging::request_for(const std::string& tag, State& s) {
  if (*registry_.untag_way == UntagWay::kTagDelete) {
    s.step = Step::kTagDelete;
    return tag_delete_request(registry_, repo_, tag);
  }
  // A dangling tag names no manifest to read or restore, so it starts at the push.
  if (s.dangling) {
    s.step = Step::kPut;
    s.placeholder = placeholder_for(repo_, tag, std::chrono::system_clock::now());
    return placeholder_request(registry_, repo_, tag, s.placeholder);
  }
  // The manifest the tag names is kept, to be put back if need be.
  s.step = Step::kRead;
  return bare_request("GET", manifest_url(registry_, repo_, tag), {kManifestAccept});
}

std::optional<HttpRequest> Untagging::first(const std::string& tag) {
  State& s = states_[tag];
  UntagWay way = *registry_.untag_way;
  if (s.step == Step::kDone || (way != UntagWay::kTagDelete && way != UntagWay::kPlaceholder)) {
    return std::nullopt;
  }
  return request_for(tag, s);
}

// The reply must belong to the last request handed out for this tag, since s.step decides how it
// is read. With placeholders a tag goes GET 200, PUT 201, DELETE 202 and is untagged; a DELETE
// answered 405 leads to a PUT of the saved manifest, and the tag then ends as failed whether or
// not that PUT succeeds.
std::optional<HttpRequest> Untagging::answered(const std::string& tag, Transferred reply) {
  State& s = states_.at(tag);
  LOG_DEBUG("Untag of {}:{}: {}", repo_, tag, failure_of(reply));
  switch (s.step) {
    case Step::kTagDelete:
      settle(s, reply, is_success(reply, 202));
      return std::nullopt;
    case Step::kRead:
      // An empty body is a failure too: without the manifest nothing could be put back, and so far
      // the tag has not been touched.
      if (!is_success(reply, 200) || reply.response.body.empty()) {
        settle(s, reply, false);
        return std::nullopt;
      }
      s.manifest = std::move(reply.response);
      s.step = Step::kPut;
      s.placeholder = placeholder_for(repo_, tag, std::chrono::system_clock::now());
      return placeholder_request(registry_, repo_, tag, s.placeholder);
    case Step::kPut: return after_put(s, reply);
    case Step::kPlaceholderDelete: return after_delete(tag, s, reply);
    case Step::kRestore:
      // Even a restored tag is a failure, reported with the reply to the DELETE and not with this
      // one.
      if (is_success(reply, 201)) {
        settle(s, s.failure_reply, false, Reason::kUntag,
               fmt::format(" ({} names its image again)", tag));
      } else {
        settle(s, s.failure_reply, false, Reason::kUntag,
               fmt::format(" ({} now names the placeholder {})", tag, s.placeholder.digest));
        s.left_on = s.placeholder.digest;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<HttpRequest> Untagging::after_put(State& s, const Transferred& reply) {
  // A PUT that got no reply may have moved the tag: its placeholder is
  // deleted all the same, and the manifest put back if that finds none.
  if (!is_success(reply, 201) && reply.error != kNoReplyInterrupted) {
    bool denied = reply.error.empty() && denies_push(reply.response);
    settle(s, reply, false, denied ? Reason::kNoPush : Reason::kUntag);
    return std::nullopt;
  }
  s.step = Step::kPlaceholderDelete;
  return bare_request("DELETE", manifest_url(registry_, repo_, s.placeholder.digest));
}

std::optional<HttpRequest> Untagging::after_delete(const std::string& tag, State& s,
                                                   const Transferred& reply) {
  // Anything but 202 counts as a refusal, a 404 included, and a tag that had a manifest gets it
  // back.
  if (is_success(reply, 202)) {
    settle(s, reply, true);
    return std::nullopt;
  }
  if (s.dangling) {
    // Nothing to put back: the tag named no manifest before.
    settle(s, reply, false, Reason::kUntag,
           fmt::format(" ({} now names the placeholder {})", tag, s.placeholder.digest));
    s.left_on = s.placeholder.digest;
    return std::nullopt;
  }
  s.failure_reply = reply;
  s.step = Step::kRestore;
  return restore_request(registry_, repo_, tag, s.manifest);
}

void Untagging::settle(State& s, const Transferred& reply, bool ok, Reason why,
                       const std::string& note) {
  s.step = Step::kDone;
  s.ok = ok;
  s.why = why;
  // `reply` may be s.failure_reply itself, as after a restore, so the text is built before that
  // field is cleared. The manifest is dropped because a settled tag has no restore ahead of it.
  if (!ok) s.failure = failure_of(reply) + note;
  s.manifest = {};
  s.failure_reply = {};
}

// A tag that was never prepared counts as settled here but not as untagged below.
bool Untagging::settled(const std::string& tag) const {
  auto it = states_.find(tag);
  return it == states_.end() || it->second.step == Step::kDone;
}

bool Untagging::untagged(const std::string& tag) const {
  auto it = states_.find(tag);
  return it != states_.end() && it->second.ok;
}

bool Untagging::on_placeholder(const std::string& tag) const {
  auto it = states_.find(tag);
  return it != states_.end() &&
         (it->second.step == Step::kPlaceholderDelete || it->second.step == Step::kRestore);
}

// Takes up only the tags waiting on a placeholder's deletion or a restore; other steps are left as
// they are. The request is rebuilt from the state, then each tag runs to its end one request at a
// time: a DELETE and, if that fails, a restore, so two at most. sent_alone() turns exceptions into
// replies, so one tag's failure does not keep the next from its turn.
void Untagging::finish_placeholders() {
  for (auto& [tag, s] : states_) {
    std::optional<HttpRequest> next;
    if (s.step == Step::kPlaceholderDelete) {
      next = bare_request("DELETE", manifest_url(registry_, repo_, s.placeholder.digest));
    } else if (s.step == Step::kRestore) {
      next = restore_request(registry_, repo_, tag, s.manifest);
    }
    while (next) next = answered(tag, sent_alone(registry_, std::move(*next)));
  }
}

Outcome Untagging::outcome(Outcome base) const {
  auto it = states_.find(base.tag);
  // A tag without a final result keeps the outcome the caller came with.
  if (it == states_.end() || it->second.step != Step::kDone) return base;
  const State& s = it->second;
  if (s.ok) {
    // A dangling tag keeps its own action, since it named no image to be untagged from.
    if (base.action != Action::kDanglingRemoved) base.action = Action::kUntagged;
    return base;
  }
  base.action = Action::kFailed;
  base.reason = s.why;
  base.failure = s.failure;
  base.placeholder = s.left_on;
  // The user is added only for a refused push, where the account's rights are what failed.
  if (s.why == Reason::kNoPush) base.other = registry_.credentials->user;
  return base;
}

}  // namespace regops
