// Where every request to the private registry goes out: one at a time, as a
// batch, or as a stream whose requests follow from earlier replies, each with
// the credentials it needs (HTTP Basic, or the Bearer token a challenge asked
// for), and the two listings, following every page (listings.cc). Listing
// failures and transport errors of single requests throw; a batch or a
// stream hands each reply to its caller to judge.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "net/http.h"
#include "net/tasks.h"
#include "registry/token_auth.h"

namespace regops {

// The media types a digest lookup accepts, in order of preference. Without
// them a registry may answer with another manifest's digest (schema 1, or a
// list's child) or not at all (an OCI index).
inline constexpr const char* kManifestAccept =
    "Accept: application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json";

// How the registry removes a tag without its image, as its first answer to
// a tag DELETE told (untag.h).
// kPlaceholder is taken once a placeholder pushed by digest was deleted;
// kNone where the registry deletes nothing at all.
enum class UntagWay { kUnknown, kTagDelete, kPlaceholder, kNone };

// Whether the registry answers the OCI 1.1 referrers API, as the first
// repository of a run that deletes (or, dry, would delete) anything found
// out (referrers.h); kAsking while that first question is in flight, and
// the turns that wait for its answer meanwhile.
enum class ReferrersApi { kUnknown, kAsking, kServed, kNone };
struct ReferrersKnown {
  ReferrersApi api = ReferrersApi::kUnknown;
  Waiters told;
};

struct Registry {
  std::string url;  // base address, such as REGISTRY_URL
  const Credentials* credentials;
  std::string ca_file;  // PEM bundle to trust, or empty for the system one
  HttpClient* http;
  std::vector<std::string> token_hosts = {};  // token services trusted on other hosts
  std::shared_ptr<TokenCache> tokens = std::make_shared<TokenCache>();
  std::shared_ptr<UntagWay> untag_way = std::make_shared<UntagWay>(UntagWay::kUnknown);
  std::shared_ptr<ReferrersKnown> referrers = std::make_shared<ReferrersKnown>();
  // Since when every reply has been a rate limit (429 or 503); past
  // `refusing_stop` of them in a row the run stops.
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> refusing_since =
      std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  std::chrono::milliseconds refusing_stop = std::chrono::seconds(60);
};

// Waits before the second and third try of a read that failed for a
// passing reason other than a rate limit (no reply, a 5xx but 503); a
// Retry-After (in_flight.h's kMaxRetryWait at most) is honoured instead when
// it is longer.
inline constexpr int kRetryDelaysMs[] = {500, 1000};

// A registry past its rate limit (429), or one that asks for a moment (503),
// did not act on the request: any request so refused, a DELETE or PUT too,
// is sent again after Retry-After or, without one, after each of these, and
// is a refusal only when the last try is refused.
inline constexpr int kRateLimitDelaysMs[] = {500, 1000, 2000, 4000};
bool is_rate_limited(const HttpResponse& reply);

// Notes a reply: a registry that has answered nothing but rate limits for
// `refusing_stop` throws "The registry refuses every request ({status}):
// stopped", so that a run does not wait out every request's retries for hours.
void note_rate_limit(const Registry& registry, const HttpResponse& reply);

// The wait a reply's Retry-After asks for, cut to kMaxRetryWait; zero
// without one.
std::chrono::milliseconds asked_wait(const HttpResponse& reply);

// The wait before try `attempt + 2` of a request refused with `reply`.
std::chrono::milliseconds rate_limit_wait(const HttpResponse& reply, size_t attempt);

// Waits before a request is tried again while other requests go on; an
// interruption ends the wait, and what waited for it, with RunInterrupted.
void pause_for_retry(const Registry& registry, std::chrono::milliseconds wait);

// A listing the registry refused with an HTTP status, after the retries of
// a passing refusal: its reply, for the caller to say what the registry said.
struct ListingRefused : std::runtime_error {
  ListingRefused(const std::string& message, HttpResponse r)
      : std::runtime_error(message), reply(std::move(r)) {}
  HttpResponse reply;
};

// What a request of a batch or a stream failed with when the token it
// needed could not be had: it was not carried out, and the failure is that
// request's alone (the token service's own words follow).
inline constexpr const char* kNoToken = "no token for it: ";

// Requests sent at once to a blob store a registry redirects to.
inline constexpr size_t kRegistryConnections = 8;

// Sends one request per URL, as many at a time as the client's in-flight
// limit allows (in_flight.h), each with the
// credentials it needs (Basic, or the token this run holds for that use).
// When no token is held for the use yet, the first request goes alone; when
// replies are refused for want of a token, one fresh token is fetched and the
// refused requests go out again together. Replies come in the order of the
// URLs, a transport failure as the reply's error; nullopt when `progress`
// cancelled or the run was interrupted. A token service that fails throws.
// A long batch whose replies need not all be kept streams instead
// (stream_to_registry()).
std::optional<std::vector<Transferred>> send_many_to_registry(
    const Registry& registry, const std::string& method, const std::vector<std::string>& urls,
    const std::vector<std::string>& headers, const Progress& progress = nullptr);

// Runs a feed of requests (method, URL and headers; no credentials) against
// the registry, as many at a time as the client's in-flight limit allows,
// with the credentials each
// needs and the same token rules as send_many_to_registry(). Each reply goes
// to feed.done() as it comes; see HttpClient::run_batch() for interruption.
bool stream_to_registry(const Registry& registry, BatchFeed& feed);

// Has the client say in the DEBUG log which HTTP version each host speaks
// and each new limit of requests in flight; and, at the end, how many
// connections it opened to each host.
void describe_to_debug_log(HttpClient& http);
void log_connections(const HttpClient& http);

// Sends one request with the credentials it needs, answering a Bearer
// challenge with a token. It goes even when the run is interrupted: it
// finishes what a request before it began. A transport failure throws.
HttpResponse send_one(const Registry& registry, HttpRequest request);

// Whether a read of the repository would go with credentials the registry
// is known to take (a token this run holds for it, or Basic the registry
// has answered), so that nothing has to fetch a token before it.
bool reads_without_token_fetch(const Registry& registry, const std::string& repo);

// One entry of a reply's `errors`, each field shown as it came (escaped).
struct RegistryError {
  std::string code;
  std::string message;
};
std::vector<RegistryError> registry_error_list(const HttpResponse& reply);

// The registry's own words for a refusal: "CODE message" for each entry of
// its `errors`, each field shown as it came, joined with "; "; empty when the
// body has none.
std::string reported_errors(const HttpResponse& reply);
// The same, or where there are none, the body's first 200 bytes, escaped.
std::string registry_errors(const HttpResponse& reply);

// A request of `method` to `url` with `headers` and nothing else yet.
HttpRequest bare_request(const std::string& method, const std::string& url,
                         std::vector<std::string> headers = {});

// "{registry}/v2/{repo}/manifests/{reference}"; `repo` and `reference` (a tag
// or a digest) must be valid names, which need no escaping.
std::string manifest_url(const Registry& registry, const std::string& repo,
                         const std::string& reference);

// Decodes one page of a listing; throws unless it is a JSON object whose
// `member`, if present, is a list or null. `what` names the request.
nlohmann::json parse_listing_page(std::string_view body, const char* member,
                                  const std::string& what);

// {"repositories": [...]} with the names of every page, in the registry's order.
nlohmann::json get_repositories(const Registry& registry);

// {"name": ..., "tags": [...] or null} with the tags of every page. A page
// refused with 429 or 5xx is asked again after kRetryDelaysMs; a refusal that
// stays throws ListingRefused.
nlohmann::json get_tags(const Registry& registry, const std::string& repo);

// The largest number of pages a listing may take before we give up on it.
inline constexpr int kMaxListingPages = 10000;
// The most names a listing may hold across all its pages, so that a registry
// that never stops sending pages cannot exhaust our memory.
inline constexpr size_t kMaxListingNames = 2'000'000;
// The page size asked for first; distribution refuses more than 1000.
inline constexpr int kFirstPageSize = 1000;

}  // namespace regops
