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
                  const std::string& url, std::vector<std::string> headers = {}) {
  return send_to_registry(registry, registry_request(registry, method, url, std::move(headers)));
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
    HttpResponse r = send(registry, "GET", url);
    if (page == 0 && is_pagination_refusal(r)) {
      url = registry.url + path;  // a registry with a smaller limit: its own page size
      r = send(registry, "GET", url);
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

// The body as received, made safe for the terminal and kept to one line.
std::string printable_body(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return escape_control(body);
}

// What one deletion list has done so far, and what its plan knew.
struct DeletionRun {
  const std::map<std::string, std::string>& planned;
  std::set<std::string> deleted;  // digests this run has deleted
  bool failed = false;  // a deletion was refused

  bool already_deleted(const std::string& tag) const {
    auto it = planned.find(tag);
    return it != planned.end() && deleted.count(it->second);
  }
};

// Resolves and deletes one tag; false when the rest of the list must stop.
bool delete_one(const Registry& registry, const std::string& url, const std::string& repo,
                const std::string& tag, DeletionRun& run) {
  LOG_DEBUG("Fetching manifest for {}:{}", repo, tag);
  std::string manifest_url = fmt::format("{}/v2/{}/manifests/{}", url, repo, tag);
  LOG_DEBUG("Manifest URL: {}", manifest_url);
  HttpResponse head = send(registry, "HEAD", manifest_url, {kManifestAccept});
  if (head.status == 404 && run.already_deleted(tag)) {
    // Its manifest went with an earlier tag of this list.
    say("Successfully deleted {}:{}", repo, tag);
    return true;
  }
  if (head.status != 200) {
    LOG_ERROR("Failed to get manifest: {} {}", head.status, printable_body(head.body));
    return false;
  }
  std::optional<std::string> digest = head.header("docker-content-digest");
  LOG_DEBUG("Digest for {}:{} is {}", repo, tag,
            digest ? escape_control(*digest) : std::string("None"));
  if (!digest || !is_valid_digest(*digest)) {
    say("Digest not found in response headers");
    return false;
  }
  std::string delete_url = fmt::format("{}/v2/{}/manifests/{}", url, repo, *digest);
  LOG_DEBUG("Deleting manifest at {}", delete_url);
  HttpResponse del = send(registry, "DELETE", delete_url);
  std::string body = printable_body(del.body);
  LOG_DEBUG("Delete response: {} {}", del.status, body);
  if (del.status == 202) {
    run.deleted.insert(*digest);
    say("Successfully deleted {}:{}", repo, tag);
  } else {
    run.failed = true;
    say("Failed to delete {}:{}: {} {}", repo, tag, del.status, body);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Transferred>> send_many_to_registry(
    const Registry& registry, const std::string& method, const std::vector<std::string>& urls,
    const std::vector<std::string>& headers, const BatchProgress& progress) {
  std::vector<HttpRequest> requests;
  requests.reserve(urls.size());
  for (const std::string& url : urls) {
    requests.push_back(registry_request(registry, method, url, headers));
  }
  auto replies = registry.http->perform_many(requests, "the registry", kRegistryConnections,
                                             progress);
  if (!replies) return std::nullopt;
  for (size_t i = 0; i < replies->size(); ++i) {
    // A token registry that wants a token first: the token, once held,
    // serves the rest.
    Transferred& t = (*replies)[i];
    if (t.error.empty() && t.response.status == 401) {
      t.response = send_to_registry(registry, requests[i], std::move(t.response));
    }
  }
  return replies;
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

bool delete_image_tag(const Registry& registry, const std::string& url,
                      const std::string& repo, const std::vector<std::string>& tags,
                      const std::map<std::string, std::string>& planned) {
  if (!is_valid_repository(repo)) {
    throw std::invalid_argument("Not a repository name: " + escape_control(repo));
  }
  for (const std::string& tag : tags) {
    if (!is_valid_tag(tag)) {
      throw std::invalid_argument("Not a tag: " + escape_control(tag));
    }
  }
  DeletionRun run{planned, {}};
  for (const std::string& tag : tags) {
    if (!delete_one(registry, url, repo, tag, run)) return false;
  }
  return !run.failed;
}

}  // namespace regops
