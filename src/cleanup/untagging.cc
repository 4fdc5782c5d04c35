#include "cleanup/untagging.h"

#include <fmt/core.h>

#include <chrono>

#include "common/interrupt.h"
#include "common/logging.h"

namespace regops {

void Untagging::prepare(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) states_[tag];
  UntagWay& way = *registry_.untag_way;
  for (const std::string& tag : tags) {
    if (way != UntagWay::kUnknown || interrupted()) break;
    // The first answer decides the way for the run; one that says neither
    // (a refusal for another reason) is that tag's failure.
    State& s = states_[tag];
    Transferred reply{send_one(registry_, tag_delete_request(registry_, repo_, tag)), ""};
    LOG_DEBUG("Tag delete for {}:{}: {}", repo_, tag, failure_of(reply));
    if (is_success(reply, 202)) {
      way = UntagWay::kTagDelete;
      settle(s, reply, true);
    } else if (refuses_tag_delete(reply.response)) {
      way = UntagWay::kPlaceholder;
    } else {
      settle(s, reply, false);
    }
  }
  if (way != UntagWay::kPlaceholder || interrupted()) return;
  std::vector<std::string> waiting;
  for (const std::string& tag : tags) {
    if (states_[tag].step != Step::kDone) waiting.push_back(tag);
  }
  if (waiting.empty()) return;
  if (std::optional<HttpResponse> refusal = place_empty_config(registry_, repo_)) {
    fail_all(waiting, *refusal);
  }
}

bool Untagging::is_success(const Transferred& reply, long status) {
  return reply.error.empty() && reply.response.status == status;
}

void Untagging::fail_all(const std::vector<std::string>& tags, const HttpResponse& refusal) {
  Transferred reply{refusal, ""};
  for (const std::string& tag : tags) {
    settle(states_[tag], reply, false, denies_push(refusal) ? Reason::kNoPush : Reason::kUntag,
           denies_push(refusal) ? "" : " (uploading the placeholder's config)");
  }
}

HttpRequest Untagging::request_for(const std::string& tag, State& s) {
  if (*registry_.untag_way == UntagWay::kTagDelete) {
    s.step = Step::kTagDelete;
    return tag_delete_request(registry_, repo_, tag);
  }
  s.step = Step::kPut;
  s.placeholder = placeholder_for(repo_, tag, std::chrono::system_clock::now());
  return placeholder_request(registry_, repo_, tag, s.placeholder);
}

std::optional<HttpRequest> Untagging::first(const std::string& tag) {
  State& s = states_[tag];
  if (s.step == Step::kDone || *registry_.untag_way == UntagWay::kUnknown) return std::nullopt;
  return request_for(tag, s);
}

std::optional<HttpRequest> Untagging::answered(const std::string& tag, Transferred reply) {
  State& s = states_.at(tag);
  LOG_DEBUG("Untag of {}:{}: {}", repo_, tag, failure_of(reply));
  switch (s.step) {
    case Step::kTagDelete:
      settle(s, reply, is_success(reply, 202));
      return std::nullopt;
    case Step::kPut:
      if (!is_success(reply, 201)) {
        bool denied = reply.error.empty() && denies_push(reply.response);
        settle(s, reply, false, denied ? Reason::kNoPush : Reason::kUntag);
        return std::nullopt;
      }
      s.step = Step::kPlaceholderDelete;
      return bare_request("DELETE", manifest_url(registry_, repo_, s.placeholder.digest));
    case Step::kPlaceholderDelete:
      settle(s, reply, is_success(reply, 202), Reason::kUntag,
             fmt::format(" ({} now names the placeholder {})", tag, s.placeholder.digest));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void Untagging::settle(State& s, const Transferred& reply, bool ok, Reason why,
                       const std::string& note) {
  s.step = Step::kDone;
  s.ok = ok;
  s.why = why;
  if (!ok) s.failure = failure_of(reply) + note;
}

bool Untagging::settled(const std::string& tag) const {
  auto it = states_.find(tag);
  return it == states_.end() || it->second.step == Step::kDone;
}

bool Untagging::untagged(const std::string& tag) const {
  auto it = states_.find(tag);
  return it != states_.end() && it->second.ok;
}

void Untagging::finish_placeholders() {
  for (auto& [tag, s] : states_) {
    if (s.step != Step::kPlaceholderDelete) continue;
    HttpRequest del = bare_request("DELETE", manifest_url(registry_, repo_, s.placeholder.digest));
    Transferred reply;
    try {
      reply.response = send_one(registry_, std::move(del));
    } catch (const std::exception& e) {
      reply.error = e.what();
    }
    answered(tag, std::move(reply));
  }
}

Outcome Untagging::outcome(Outcome base) const {
  auto it = states_.find(base.tag);
  if (it == states_.end() || it->second.step != Step::kDone) return base;
  const State& s = it->second;
  if (s.ok) {
    base.action = Action::kUntagged;
    return base;
  }
  base.action = Action::kFailed;
  base.reason = s.why;
  base.failure = s.failure;
  if (s.why == Reason::kNoPush) base.other = registry_.credentials->user;
  return base;
}

}  // namespace regops
