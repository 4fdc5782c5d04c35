#include "registry/registry_client.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <stdexcept>

#include <fmt/core.h>

#include "common/interrupt.h"
#include "common/json_reply.h"
#include "term/output.h"
#include "registry/names.h"
#include "registry/pagination.h"
#include "registry/refusals.h"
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

HttpResponse send(const Registry& registry, const std::string& method,
                  const std::string& url, const std::string& purpose) {
  HttpRequest request = bare_request(method, url);
  request.purpose = purpose;
  return send_one(registry, std::move(request));
}


void append_page(json& merged, json& page, const char* member) {
  if (!page.contains(member) || !page[member].is_array()) return;
  if (!merged[member].is_array()) merged[member] = json::array();
  for (json& item : page[member]) merged[member].push_back(std::move(item));
}

size_t names_in(const json& page, const char* member) {
  return page.contains(member) && page[member].is_array() ? page[member].size() : 0;
}

// A rate limit is ridden out by send_one() itself.
bool is_passing_refusal(const HttpResponse& r) { return r.status >= 500 && r.status != 503; }

// Waits for a retry (other requests go on meanwhile); an interruption ends
// the wait and the listing.
void pause_for_retry(const Registry& registry, std::chrono::milliseconds wait) {
  if (!registry.http->wait_until(std::chrono::steady_clock::now() + wait)) {
    throw RunInterrupted(interrupted());
  }
}

// One page, asked again while the registry refuses it for a passing reason.
HttpResponse get_page(const Registry& registry, const std::string& url, const std::string& what) {
  HttpResponse r = send(registry, "GET", url, "the " + what);
  for (int delay_ms : kRetryDelaysMs) {
    if (!is_passing_refusal(r)) break;
    pause_for_retry(registry, std::max<std::chrono::milliseconds>(std::chrono::milliseconds(delay_ms),
                                                        asked_wait(r)));
    r = send(registry, "GET", url, "the " + what);
  }
  return r;
}

bool is_pagination_refusal(const HttpResponse& r) {
  return r.status == 400 && r.body.find("PAGINATION_NUMBER_INVALID") != std::string::npos;
}

json list_all(const Registry& registry, const std::string& path, const char* member,
              const std::string& what) {
  // Ask for the largest page a registry commonly allows, so that a long
  // listing takes a few round trips rather than one per hundred names.
  std::string url = registry.url + path + "?n=" + std::to_string(kFirstPageSize);
  std::set<std::string> seen;
  json merged;
  size_t names = 0;
  // Once restarted, the names of the pages before, so that each is kept once.
  std::optional<std::unordered_set<std::string>> had;
  std::string first_url;
  for (int page = 0;; ++page) {
    if (page >= kMaxListingPages || !seen.insert(url).second) {
      throw std::runtime_error(fmt::format(
          "The registry's {} does not end: its pages loop or exceed {}", what,
          kMaxListingPages));
    }
    HttpResponse r = get_page(registry, url, what);
    if (page == 0 && is_pagination_refusal(r)) {
      url = registry.url + path;  // a registry with a smaller limit: its own page size
      r = get_page(registry, url, what);
    }
    if (page == 0) first_url = url;
    // The name a page started after went meanwhile (zot answers 404, Harbor's
    // catalog 400): the listing starts again, once.
    if (page > 0 && !had && (r.status == 404 || r.status == 400)) {
      LOG_DEBUG("The registry's {} lost its place ({}): listing again from the start", what,
                r.status);
      had.emplace();
      for (const json& name : merged[member]) {
        if (name.is_string()) had->insert(name.get<std::string>());
      }
      seen.clear();
      url = first_url;
      --page;
      continue;
    }
    if (r.status != 200) {
      std::string message =
          fmt::format("Registry refused the {}: {} {}{}", what, r.status, registry_errors(r),
                      where_the_password_is(r, *registry.credentials));
      throw ListingRefused(message, std::move(r));
    }
    json body = parse_listing_page(r.body, member, what);
    names += names_in(body, member);
    if (names > kMaxListingNames) {
      throw std::runtime_error(fmt::format(
          "The registry's {} lists more than {} names; regops does not hold more", what,
          kMaxListingNames));
    }
    if (had && body.contains(member) && body[member].is_array()) {
      json fresh = json::array();
      for (json& name : body[member]) {
        if (!name.is_string() || had->insert(name.get<std::string>()).second) {
          fresh.push_back(std::move(name));
        }
      }
      body[member] = std::move(fresh);
    }
    if (page == 0 && !had) merged = std::move(body); else append_page(merged, body, member);
    std::optional<std::string> next = next_link(r.header("link").value_or(""));
    if (!next) return merged;
    url = resolve_next(registry.url, *next);
  }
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

bool stream_to_registry(const Registry& registry, BatchFeed& feed) {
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
  std::unordered_map<size_t, Asked> asked;
  size_t inner_next = 0, caller_next = 0;
  std::deque<Again> again;
  // A use this run holds no token for yet, on a registry not yet seen to take
  // Basic: one request alone learns whether the registry wants a token, so
  // that the batch pays one refusal, not one each.
  bool probing = false, probed = false;
  BatchFeed inner{
      [&]() -> std::optional<HttpRequest> {
        if (probing) return std::nullopt;
        Again next;
        HttpRequest req;
        for (;;) {
          // What waits to be sent again stays unsent once the run is interrupted.
          if (!again.empty() && !interrupted()) {
            next = std::move(again.front());
            again.pop_front();
          } else if (std::optional<HttpRequest> r = feed.next()) {
            next = {caller_next++, std::move(*r)};
          } else {
            return std::nullopt;
          }
          std::optional<Transferred> failed;
          try {
            req = with_credentials(registry, next.bare);
          } catch (const RunInterrupted&) {
            // A lookup that needs a token no longer to be had is unanswered.
            if (!next.bare.settles) throw;
            failed = Transferred{{}, kNoReplyInterrupted};
          } catch (const std::exception& e) {
            failed = Transferred{{}, kNoToken + std::string(e.what())};
          }
          if (!failed) break;
          feed.done(next.caller_id, std::move(*failed));
        }
        if (!probed && req.auth && !registry.tokens->basic_answered) probing = true;
        probed = true;
        asked.emplace(inner_next++, Asked{next.caller_id, std::move(next.bare), req, next.attempt});
        return req;
      },
      [&](size_t id, Transferred reply) {
        auto node = asked.extract(id);
        Asked& a = node.mapped();
        probing = false;
        if (reply.error.empty()) {
          note_basic_reply(*registry.tokens, a.sent, reply.response);
          note_rate_limit(registry, reply.response);
        }
        if (reply.error.empty() && is_rate_limited(reply.response) &&
            a.attempt < std::size(kRateLimitDelaysMs) && !interrupted()) {
          // Nothing goes to a registry that asked us to slow down until the wait is over.
          registry.http->in_flight().pause(std::chrono::steady_clock::now() +
                                           rate_limit_wait(reply.response, a.attempt));
          again.push_back({a.caller_id, std::move(a.bare), a.attempt + 1});
          return;
        }
        // A token that cannot be had fails this request alone.
        if (reply.error.empty() && reply.response.status == 401) try {
          HttpRequest now = with_credentials(registry, a.bare);
          // Sent with a token that has since been renewed: send it again with
          // the new one, beside the others.
          if (now.headers != a.sent.headers || now.auth != a.sent.auth) {
            again.push_back({a.caller_id, std::move(a.bare), a.attempt});
            return;
          }
          reply.response = send_to_registry(registry, std::move(now), std::move(reply.response));
        } catch (const RunInterrupted&) {
          throw;
        } catch (const std::exception& e) {
          reply = Transferred{{}, kNoToken + std::string(e.what())};
        }
        feed.done(a.caller_id, std::move(reply));
      },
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

json parse_listing_page(std::string_view body, const char* member, const std::string& what) {
  json page = parse_reply(body, "The registry's reply to the " + what);
  if (!page.is_object()) {
    throw std::runtime_error(
        fmt::format("The registry's reply to the {} is not a JSON object", what));
  }
  if (page.contains(member) && !page[member].is_array() && !page[member].is_null()) {
    throw std::runtime_error(fmt::format(
        "The registry's reply to the {} has \"{}\" that is not a list", what, member));
  }
  return page;
}

json get_repositories(const Registry& registry) {
  return list_all(registry, "/v2/_catalog", "repositories", "catalog request");
}

json get_tags(const Registry& registry, const std::string& repo) {
  if (!is_valid_repository(repo)) {
    throw std::invalid_argument("Not a repository name: " + escape_control(repo));
  }
  return list_all(registry, fmt::format("/v2/{}/tags/list", repo), "tags",
                  "tags request for " + repo);
}

}  // namespace regops
