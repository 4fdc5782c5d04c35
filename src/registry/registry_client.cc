#include "registry/registry_client.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <stdexcept>

#include <fmt/core.h>

#include "common/interrupt.h"
#include "common/json_reply.h"
#include "term/output.h"
#include "common/logging.h"

namespace regops {

HttpRequest bare_request(const std::string& method, const std::string& url,
                         std::vector<std::string> headers) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  return req;
}

namespace {

using nlohmann::json;

TokenPeer token_peer(const Registry& registry) {
  return {registry.url, registry.credentials, registry.ca_file, registry.http,
          registry.token_hosts};
}

// A request with the credentials it needs: Basic, or the token this run
// already holds for that use.
HttpRequest with_credentials(const Registry& registry, HttpRequest req) {
  req.auth = registry.credentials;
  req.ca_file = registry.ca_file;
  attach_known_token(*registry.tokens, token_peer(registry), req);
  return req;
}

// Sends it, answering a Bearer challenge with a token. `first_reply` is the
// reply it already had, when it went in a batch.
HttpResponse send_to_registry(const Registry& registry, HttpRequest request,
                              std::optional<HttpResponse> first_reply = std::nullopt) {
  return send_with_tokens(*registry.tokens, token_peer(registry), std::move(request),
                          std::move(first_reply));
}

}  // namespace

std::vector<RegistryError> registry_error_list(const HttpResponse& reply) {
  json body = parse_if_shallow(reply.body);
  std::vector<RegistryError> errors;
  if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array()) return errors;
  for (const json& e : body["errors"]) {
    if (!e.is_object()) continue;
    errors.push_back({e.contains("code") ? field_text(e["code"]) : "",
                      e.contains("message") ? field_text(e["message"]) : ""});
  }
  return errors;
}

std::string reported_errors(const HttpResponse& r) {
  std::string text;
  for (const RegistryError& e : registry_error_list(r)) {
    text += (text.empty() ? "" : "; ") + e.code + " " + e.message;
  }
  return text;
}

std::string registry_errors(const HttpResponse& r) {
  std::string text = reported_errors(r);
  if (text.empty()) text = escape_control(r.body.substr(0, 200));
  return text;
}

bool reads_without_token_fetch(const Registry& registry, const std::string& repo) {
  HttpRequest read = bare_request("GET", fmt::format("{}/v2/{}/tags/list", registry.url, repo));
  read.auth = registry.credentials;
  attach_known_token(*registry.tokens, token_peer(registry), read, false);
  if (needs_token_fetch(*registry.tokens, token_peer(registry), read)) return false;
  return !read.auth || registry.tokens->basic_answered;
}

bool is_rate_limited(const HttpResponse& reply) {
  return reply.status == 429 || reply.status == 503;
}

void note_rate_limit(const Registry& registry, const HttpResponse& reply) {
  auto& since = *registry.refusing_since;
  if (!is_rate_limited(reply)) {
    since.reset();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!since) since = now;
  if (now - *since >= registry.refusing_stop) {
    throw std::runtime_error(
        fmt::format("The registry refuses every request ({}): stopped", reply.status));
  }
}

std::chrono::milliseconds asked_wait(const HttpResponse& reply) {
  int asked = reply.retry_after_s();
  if (asked < 0) return {};
  return std::chrono::seconds(std::min(asked, kMaxRetryWait));
}

std::chrono::milliseconds rate_limit_wait(const HttpResponse& reply, size_t attempt) {
  if (reply.retry_after_s() >= 0) return asked_wait(reply);
  constexpr size_t kLast = std::size(kRateLimitDelaysMs) - 1;
  return std::chrono::milliseconds(kRateLimitDelaysMs[std::min(attempt, kLast)]);
}

void describe_to_debug_log(HttpClient& http) {
  http.on_version = [](const std::string& host, const char* version) {
    LOG_DEBUG("{} speaks {}", host, version);
  };
  http.in_flight().changed = [](size_t limit, const char* why) {
    LOG_DEBUG("Requests in flight to the registry: {} ({})", limit, why);
  };
  if (http.in_flight().fixed()) {
    LOG_DEBUG("Requests in flight to the registry: at most {} (--max-in-flight)",
              http.in_flight().now());
  }
}

void log_connections(const HttpClient& http) {
  for (const auto& [host, n] : http.connections_opened()) {
    LOG_DEBUG("Connections opened to {}: {}", host, n);
  }
}

void pause_for_retry(const Registry& registry, std::chrono::milliseconds wait) {
  if (!registry.http->wait_until(std::chrono::steady_clock::now() + wait)) {
    throw RunInterrupted(interrupted());
  }
}

HttpResponse send_one(const Registry& registry, HttpRequest request) {
  // A request that waited for its place goes with a token learned meanwhile.
  request.just_before = [&registry](HttpRequest& r) {
    if (r.auth) attach_known_token(*registry.tokens, token_peer(registry), r);
  };
  for (size_t attempt = 0;; ++attempt) {
    HttpResponse r = send_to_registry(registry, with_credentials(registry, request));
    note_rate_limit(registry, r);
    if (!is_rate_limited(r) || attempt == std::size(kRateLimitDelaysMs) || interrupted()) return r;
    pause_for_retry(registry, rate_limit_wait(r, attempt));
  }
}

// A caller's stream as the registry takes it: each request with its
// credentials, a refusal for a rate limit sent again after its wait, one
// answered 401 sent again with the token it needs, and each reply handed to
// the caller under the number the caller gave it.
class RegistryStream {
 public:
  RegistryStream(const Registry& registry, BatchFeed& feed) : registry_(registry), feed_(feed) {}

  std::optional<HttpRequest> next() {
    if (probing_) return std::nullopt;
    Again next;
    HttpRequest req;
    do {
      // What waits to be sent again stays unsent once the run is interrupted.
      if (!again_.empty() && !interrupted()) {
        next = std::move(again_.front());
        again_.pop_front();
      } else if (std::optional<HttpRequest> r = feed_.next()) {
        next = {caller_next_++, std::move(*r)};
      } else {
        return std::nullopt;
      }
    } while (!with_credentials_or_fail(next, req));
    if (!probed_ && req.auth && !registry_.tokens->basic_answered) probing_ = true;
    probed_ = true;
    asked_.emplace(inner_next_++, Asked{next.caller_id, std::move(next.bare), req, next.attempt});
    return req;
  }

  void done(size_t id, Transferred reply) {
    auto node = asked_.extract(id);
    Asked& a = node.mapped();
    probing_ = false;
    if (reply.error.empty()) {
      note_basic_reply(*registry_.tokens, a.sent, reply.response);
      note_rate_limit(registry_, reply.response);
    }
    if (reply.error.empty() && is_rate_limited(reply.response) &&
        a.attempt < std::size(kRateLimitDelaysMs) && !interrupted()) {
      // Nothing goes to a registry that asked us to slow down until the wait is over.
      registry_.http->in_flight().pause(std::chrono::steady_clock::now() +
                                        rate_limit_wait(reply.response, a.attempt));
      again_.push_back({a.caller_id, std::move(a.bare), a.attempt + 1});
      return;
    }
    if (reply.error.empty() && reply.response.status == 401 && !answer_challenge(a, reply)) {
      return;
    }
    feed_.done(a.caller_id, std::move(reply));
  }

 private:
  struct Again {
    size_t caller_id;
    HttpRequest bare;
    size_t attempt = 0;  // tries refused by a rate limit so far
  };
  struct Asked {
    size_t caller_id;
    HttpRequest bare;  // as the caller gave it, to be sent again with other credentials
    HttpRequest sent;
    size_t attempt;
  };

  // `req` is `next` with its credentials; false when none could be had, and
  // the caller was told so.
  bool with_credentials_or_fail(const Again& next, HttpRequest& req) {
    Transferred failed;
    try {
      req = with_credentials(registry_, next.bare);
      return true;
    } catch (const RunInterrupted&) {
      // A lookup that needs a token no longer to be had is unanswered.
      if (!next.bare.settles) throw;
      failed = Transferred{{}, kNoReplyInterrupted};
    } catch (const std::exception& e) {
      failed = Transferred{{}, kNoToken + std::string(e.what())};
    }
    feed_.done(next.caller_id, std::move(failed));
    return false;
  }

  // A 401: sent again with the token it asks for, into `reply`; false when it
  // went back into the stream instead. A token that cannot be had fails this
  // request alone.
  bool answer_challenge(Asked& a, Transferred& reply) {
    try {
      HttpRequest now = with_credentials(registry_, a.bare);
      // Sent with a token that has since been renewed: send it again with
      // the new one, beside the others.
      if (now.headers != a.sent.headers || now.auth != a.sent.auth) {
        again_.push_back({a.caller_id, std::move(a.bare), a.attempt});
        return false;
      }
      reply.response = send_to_registry(registry_, std::move(now), std::move(reply.response));
    } catch (const RunInterrupted&) {
      throw;
    } catch (const std::exception& e) {
      reply = Transferred{{}, kNoToken + std::string(e.what())};
    }
    return true;
  }

  const Registry& registry_;
  BatchFeed& feed_;
  std::unordered_map<size_t, Asked> asked_;
  size_t inner_next_ = 0, caller_next_ = 0;
  std::deque<Again> again_;
  // A use this run holds no token for yet, on a registry not yet seen to take
  // Basic: one request alone learns whether the registry wants a token, so
  // that the batch pays one refusal, not one each.
  bool probing_ = false, probed_ = false;
};

bool stream_to_registry(const Registry& registry, BatchFeed& feed) {
  RegistryStream stream(registry, feed);
  BatchFeed inner{[&] { return stream.next(); },
                  [&](size_t id, Transferred reply) { stream.done(id, std::move(reply)); },
                  feed.tick, feed.settles_after_stop};
  return registry.http->run_batch(inner, "the registry", 0);
}

std::optional<std::vector<Transferred>> send_many_to_registry(
    const Registry& registry, const std::string& method, const std::vector<std::string>& urls,
    const std::vector<std::string>& headers, const Progress& progress) {
  std::vector<Transferred> replies(urls.size());
  size_t next = 0, done = 0;
  BatchFeed feed{[&]() -> std::optional<HttpRequest> {
                   if (next == urls.size()) return std::nullopt;
                   return bare_request(method, urls[next++], headers);
                 },
                 [&](size_t id, Transferred reply) {
                   replies[id] = std::move(reply);
                   ++done;
                 },
                 [&] { return !progress || progress(done, urls.size()); }};
  if (!stream_to_registry(registry, feed) || interrupted()) return std::nullopt;
  return replies;
}

std::string manifest_url(const Registry& registry, const std::string& repo,
                         const std::string& reference) {
  return fmt::format("{}/v2/{}/manifests/{}", registry.url, repo, reference);
}

}  // namespace regops
