#include "registry/registry_client.h"

#include <set>
#include <stdexcept>

#include <fmt/core.h>

#include "common/json_reply.h"
#include "common/output.h"
#include "registry/names.h"
#include "registry/pagination.h"
#include "common/logging.h"

namespace regops {
namespace {

using nlohmann::json;

TokenPeer token_peer(const Registry& registry) {
  return {registry.url, registry.credentials, registry.ca_file, registry.http,
          registry.token_hosts};
}

// A request with the credentials it needs: Basic, or the token this run
// already holds for that use.
HttpRequest registry_request(const Registry& registry, const std::string& method,
                             const std::string& url, std::vector<std::string> headers) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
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
  HttpRequest request = registry_request(registry, method, url, {});
  request.purpose = purpose;
  return send_to_registry(registry, std::move(request));
}

// One request of a batch on its own: a transport failure is its reply's
// error, as in a batch; a token service that fails still throws.
Transferred send_one(const Registry& registry, HttpRequest request) {
  Transferred t;
  try {
    t.response = registry.http->perform(request, "the registry");
  } catch (const std::runtime_error& e) {
    t.error = e.what();
    return t;
  }
  if (t.response.status == 401) {
    t.response = send_to_registry(registry, std::move(request), std::move(t.response));
  }
  return t;
}

// Sends the requests for `urls[which]` at once, each with the token held for
// its use now, and puts the replies in their places in `replies`.
bool send_together(const Registry& registry, const std::string& method,
                   const std::vector<std::string>& urls, const std::vector<std::string>& headers,
                   const std::vector<size_t>& which, std::vector<Transferred>& replies,
                   const Progress& progress) {
  if (which.empty()) return true;
  std::vector<HttpRequest> requests;
  requests.reserve(which.size());
  for (size_t i : which) requests.push_back(registry_request(registry, method, urls[i], headers));
  auto sent = registry.http->perform_many(requests, "the registry", kRegistryConnections,
                                          progress);
  if (!sent) return false;
  for (size_t k = 0; k < which.size(); ++k) replies[which[k]] = std::move((*sent)[k]);
  return true;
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
    HttpResponse r = send(registry, "GET", url, "the " + what);
    if (page == 0 && is_pagination_refusal(r)) {
      url = registry.url + path;  // a registry with a smaller limit: its own page size
      r = send(registry, "GET", url, "the " + what);
    }
    if (r.status != 200) {
      throw std::runtime_error(fmt::format("Registry refused the {}: {} {}", what,
                                           r.status, registry_errors(r)));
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

std::optional<std::vector<Transferred>> send_many_to_registry(
    const Registry& registry, const std::string& method, const std::vector<std::string>& urls,
    const std::vector<std::string>& headers, const Progress& progress) {
  std::vector<Transferred> replies(urls.size());
  if (urls.empty()) return replies;
  // A use this run holds no token for yet: one request alone learns whether
  // the registry wants one, so that the batch pays one refusal, not one each.
  size_t first = 0;
  if (HttpRequest probe = registry_request(registry, method, urls[0], headers); probe.auth) {
    replies[0] = send_one(registry, std::move(probe));
    first = 1;
  }
  std::vector<size_t> rest(urls.size() - first);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] = first + i;
  if (!send_together(registry, method, urls, headers, rest, replies, [&](size_t done, size_t) {
        return !progress || progress(first + done, urls.size());
      })) {
    return std::nullopt;
  }
  // Refused for want of a token (one expired mid-batch, say): one fresh token
  // for the use, then the other refused requests go out together with it.
  std::vector<size_t> refused;
  for (size_t i = first; i < replies.size(); ++i) {
    if (replies[i].error.empty() && replies[i].response.status == 401) refused.push_back(i);
  }
  if (refused.empty()) return replies;
  HttpRequest again = registry_request(registry, method, urls[refused[0]], headers);
  replies[refused[0]].response =
      send_to_registry(registry, std::move(again), std::move(replies[refused[0]].response));
  refused.erase(refused.begin());
  if (!send_together(registry, method, urls, headers, refused, replies, nullptr)) {
    return std::nullopt;
  }
  for (size_t i : refused) {
    Transferred& t = replies[i];
    if (t.error.empty() && t.response.status == 401) {
      t.response = send_to_registry(registry, registry_request(registry, method, urls[i], headers),
                                    std::move(t.response));
    }
  }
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
