// The catalog and a repository's tags, every page of them: the page size
// asked for first, the registry's own where it refuses that, pages asked
// again after a passing refusal, and a listing that lost its place started
// again once.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <fmt/core.h>

#include "common/json_reply.h"
#include "common/logging.h"
#include "registry/names.h"
#include "registry/pagination.h"
#include "registry/refusals.h"
#include "registry/registry_client.h"
#include "term/output.h"

namespace regops {
namespace {

using nlohmann::json;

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
