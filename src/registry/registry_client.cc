#include "registry/registry_client.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <stdexcept>

#include <fmt/core.h>

#include "common/interrupt.h"
#include "common/json_reply.h"
#include "common/output.h"
#include "registry/names.h"
#include "registry/pagination.h"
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

// The registry's own words for a refusal: "CODE message" for each error,
// each field shown as it came, whatever its type.
std::string registry_errors(const HttpResponse& r) {
  json body = parse_if_shallow(r.body);
  std::string text;
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const json& e : body["errors"]) {
      if (!e.is_object()) continue;
      std::string code = e.contains("code") ? field_text(e["code"]) : "";
      std::string message = e.contains("message") ? field_text(e["message"]) : "";
      text += (text.empty() ? "" : "; ") + code + " " + message;
    }
  }
  if (text.empty()) text = escape_control(r.body.substr(0, 200));
  return text;
}

void append_page(json& merged, json& page, const char* member) {
  if (!page.contains(member) || !page[member].is_array()) return;
  if (!merged[member].is_array()) merged[member] = json::array();
  for (json& item : page[member]) merged[member].push_back(std::move(item));
}

size_t names_in(const json& page, const char* member) {
  return page.contains(member) && page[member].is_array() ? page[member].size() : 0;
}

bool is_passing_refusal(const HttpResponse& r) { return r.status == 429 || r.status >= 500; }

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
    if (r.status != 200) {
      std::string message =
          fmt::format("Registry refused the {}: {} {}", what, r.status, registry_errors(r));
      throw ListingRefused(message, std::move(r));
    }
    json body = parse_listing_page(r.body, member, what);
    names += names_in(body, member);
    if (names > kMaxListingNames) {
      throw std::runtime_error(fmt::format(
          "The registry's {} lists more than {} names; regops does not hold more", what,
          kMaxListingNames));
    }
    if (page == 0) merged = std::move(body); else append_page(merged, body, member);
    std::optional<std::string> next = next_link(r.header("link").value_or(""));
    if (!next) return merged;
    url = resolve_next(registry.url, *next);
  }
}

}  // namespace

bool reads_without_token_fetch(const Registry& registry, const std::string& repo) {
  HttpRequest read = with_credentials(
      registry, bare_request("GET", fmt::format("{}/v2/{}/tags/list", registry.url, repo)));
  return !read.auth || registry.tokens->basic_answered;
}

std::chrono::milliseconds asked_wait(const HttpResponse& reply) {
  // Two digits at most: a longer wait is not one a retry honours.
  int asked = reply.retry_after_s();
  if (asked < 0 || asked > 99) return {};
  return std::chrono::seconds(std::min(asked, kMaxRetryWait));
}

void describe_to_debug_log(HttpClient& http) {
  http.on_version = [](const std::string& host, const char* version) {
    LOG_DEBUG("{} speaks {}", host, version);
  };
  http.in_flight().changed = [](size_t limit, const char* why) {
    LOG_DEBUG("Requests in flight to the registry: {} ({})", limit, why);
  };
}

void log_connections(const HttpClient& http) {
  for (const auto& [host, n] : http.connections_opened()) {
    LOG_DEBUG("Connections opened to {}: {}", host, n);
  }
}

HttpResponse send_one(const Registry& registry, HttpRequest request) {
  return send_to_registry(registry, with_credentials(registry, std::move(request)));
}

bool stream_to_registry(const Registry& registry, BatchFeed& feed) {
  struct Asked {
    size_t caller_id;
    HttpRequest bare;  // as the caller gave it, to be sent again with other credentials
    HttpRequest sent;
  };
  std::unordered_map<size_t, Asked> asked;
  size_t inner_next = 0, caller_next = 0;
  std::deque<std::pair<size_t, HttpRequest>> again;
  // A use this run holds no token for yet, on a registry not yet seen to take
  // Basic: one request alone learns whether the registry wants a token, so
  // that the batch pays one refusal, not one each.
  bool probing = false, probed = false;
  BatchFeed inner{
      [&]() -> std::optional<HttpRequest> {
        if (probing) return std::nullopt;
        std::pair<size_t, HttpRequest> next;
        if (!again.empty()) {
          next = std::move(again.front());
          again.pop_front();
        } else if (std::optional<HttpRequest> r = feed.next()) {
          next = {caller_next++, std::move(*r)};
        } else {
          return std::nullopt;
        }
        HttpRequest req = with_credentials(registry, next.second);
        if (!probed && req.auth && !registry.tokens->basic_answered) probing = true;
        probed = true;
        asked.emplace(inner_next++, Asked{next.first, std::move(next.second), req});
        return req;
      },
      [&](size_t id, Transferred reply) {
        auto node = asked.extract(id);
        Asked& a = node.mapped();
        probing = false;
        if (reply.error.empty()) note_basic_reply(*registry.tokens, a.sent, reply.response);
        if (reply.error.empty() && reply.response.status == 401) {
          HttpRequest now = with_credentials(registry, a.bare);
          // Sent with a token that has since been renewed: send it again with
          // the new one, beside the others.
          if (now.headers != a.sent.headers || now.auth != a.sent.auth) {
            again.emplace_back(a.caller_id, std::move(a.bare));
            return;
          }
          reply.response = send_to_registry(registry, std::move(now), std::move(reply.response));
        }
        feed.done(a.caller_id, std::move(reply));
      },
      feed.tick};
  return registry.http->run_batch(inner, "the registry", 0);
}

std::optional<std::vector<Transferred>> send_many_to_registry(
    const Registry& registry, const std::string& method, const std::vector<std::string>& urls,
    const std::vector<std::string>& headers, const Progress& progress,
    const std::function<void(Transferred&)>& trim) {
  std::vector<Transferred> replies(urls.size());
  size_t next = 0, done = 0;
  BatchFeed feed{[&]() -> std::optional<HttpRequest> {
                   if (next == urls.size()) return std::nullopt;
                   return bare_request(method, urls[next++], headers);
                 },
                 [&](size_t id, Transferred reply) {
                   if (trim) trim(reply);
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
