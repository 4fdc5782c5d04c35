#include "cleanup/sweep.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "common/interrupt.h"
#include "common/logging.h"
#include "term/output.h"
#include "common/sha256.h"
#include "registry/names.h"

namespace regops {
namespace {

using Clock = std::chrono::steady_clock;

// A reply that may well be different a moment later. A rate limit was
// already ridden out by the batch path.
bool is_passing(const Transferred& t) {
  return !t.error.empty() || (t.response.status >= 500 && !is_rate_limited(t.response));
}

// Waits until `until` (other requests go on meanwhile), still asking
// `progress`, so that Esc works during it.
bool wait_until(const Registry& registry, Clock::time_point until, const Progress& progress,
                size_t done, size_t total) {
  while (Clock::now() < until) {
    if (interrupted() || (progress && !progress(done, total))) return false;
    auto step = std::min<Clock::time_point>(until, Clock::now() + std::chrono::milliseconds(100));
    if (!registry.http->wait_until(step)) return false;
  }
  return true;
}

// What the sweep needs of a manifest reply: its status, the headers it reads
// and the body only where it is read (an index) or hashed (no digest header).
// A repository of 100,000 tags would otherwise hold every manifest at once.
// What the manifest stores is noted first, for the space a clean-up frees.
void keep_what_the_sweep_reads(Transferred& t, ImageSizes& sizes) {
  if (t.error.empty() && t.response.status == 200) {
    if (std::optional<std::string> digest = reply_digest(t.response)) {
      add_manifest(sizes, *digest, t.response.body);
    }
  }
  static constexpr const char* kRead[] = {"docker-content-digest", "content-type",
                                          "retry-after"};
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [name, value] : t.response.headers) {
    if (std::find(std::begin(kRead), std::end(kRead), name) != std::end(kRead)) {
      kept.emplace_back(std::move(name), std::move(value));
    }
  }
  bool hashed = std::none_of(kept.begin(), kept.end(),
                             [](const auto& h) { return h.first == "docker-content-digest"; });
  t.response.headers = std::move(kept);
  bool index = is_index_type(media_type_of(t.response.header("content-type").value_or("")));
  if (t.response.status != 200 || (!hashed && !index)) {
    t.response.body.clear();
    t.response.body.shrink_to_fit();
    // An image named by its digest header needs nothing more; a reply to try
    // again keeps its Retry-After.
    std::erase_if(t.response.headers, [&](const auto& h) {
      return h.first == "content-type" || (h.first == "retry-after" && !is_passing(t));
    });
  }
  t.response.headers.shrink_to_fit();
}

// One reply of a sweep, settled: the number of its URL and what came.
using TakeReply = std::function<void(size_t i, Transferred& reply)>;

// GETs the `count` URLs that `url_of` makes through the registry's batch
// path, and hands each reply to `take` as it comes, trimmed, so that a
// repository of 100,000 tags never holds every reply (or every URL) at once.
// A reply that failed for a passing reason is held and its URL sent again
// after kRetryDelaysMs; it is handed over once it settles or the tries end.
// False when the operator cancelled or the run was interrupted.
bool get_with_retries(const Registry& registry, size_t count,
                      const std::function<std::string(size_t)>& url_of,
                      const Progress& progress, ImageSizes& sizes, const TakeReply& take) {
  std::map<size_t, Transferred> passing;
  size_t settled = 0;
  // One round over `which` (every URL when empty); the last keeps nothing back.
  auto round = [&](const std::vector<size_t>& which, bool last) {
    size_t total = which.empty() ? count : which.size(), next = 0;
    BatchFeed feed{[&]() -> std::optional<HttpRequest> {
                     if (next == total) return std::nullopt;
                     size_t i = which.empty() ? next : which[next];
                     ++next;
                     return bare_request("GET", url_of(i), {kManifestAccept});
                   },
                   [&](size_t id, Transferred reply) {
                     size_t i = which.empty() ? id : which[id];
                     keep_what_the_sweep_reads(reply, sizes);
                     if (!last && is_passing(reply)) {
                       passing[i] = std::move(reply);
                       return;
                     }
                     ++settled;
                     take(i, reply);
                   },
                   [&] { return !progress || progress(settled, count); }};
    return stream_to_registry(registry, feed) && !interrupted();
  };
  constexpr size_t kTries = std::size(kRetryDelaysMs) + 1;
  if (!round({}, kTries == 1)) return false;
  for (size_t attempt = 1; attempt < kTries && !passing.empty(); ++attempt) {
    std::vector<size_t> again;
    std::chrono::milliseconds wait(kRetryDelaysMs[attempt - 1]);
    for (const auto& [i, reply] : passing) {
      again.push_back(i);
      wait = std::max(wait, asked_wait(reply.response));
    }
    passing.clear();
    if (!wait_until(registry, Clock::now() + wait, progress, settled, count)) return false;
    if (!round(again, attempt + 1 == kTries)) return false;
  }
  return true;
}

TagLookup to_lookup(Transferred& t, ImageGraph& graph, const std::string& url) {
  TagLookup lookup = lookup_of(t);
  if (!lookup.digest) return lookup;
  if (!is_index_type(media_type_of(t.response.header("content-type").value_or("")))) {
    return lookup;
  }
  if (graph.is_index(*lookup.digest)) return lookup;  // another tag of the same index
  if (!add_index(graph, *lookup.digest, t.response.body)) {
    lookup.digest.reset();
    lookup.error = "The registry's reply to GET " + url + " is an index that lists nothing";
  }
  return lookup;
}

// The manifests the indexes list that the sweep has not asked for yet.
std::vector<ChildImage> unread_entries(const Sweep& sweep, std::set<std::string>& asked) {
  std::map<std::string, ChildImage> unread;
  for (const auto& [digest, children] : sweep.graph.children) {
    for (const ChildImage& c : children) {
      if (sweep.graph.is_index(c.digest) || sweep.sizes.knows(c.digest)) continue;
      if (asked.insert(c.digest).second) unread.emplace(c.digest, c);
    }
  }
  std::vector<ChildImage> out;
  for (auto& [digest, c] : unread) out.push_back(std::move(c));
  return out;
}

// Reads what every index lists, one level at a time: an index inside it for
// what that lists in turn, an image for what it stores. An index that cannot
// be read stops the run; an image that cannot leaves only its size unknown.
void read_index_entries(const Registry& registry, const std::string& repo, Sweep& sweep) {
  std::set<std::string> asked;
  for (int depth = 1; depth < kMaxIndexDepth; ++depth) {
    std::vector<ChildImage> entries = unread_entries(sweep, asked);
    if (entries.empty()) return;
    auto url_of = [&](size_t i) { return manifest_url(registry, repo, entries[i].digest); };
    // The first index in the list that cannot be read, said once the replies are in.
    std::map<size_t, std::string> unreadable;
    auto take = [&](size_t i, Transferred& t) {
      bool ok = t.error.empty() && t.response.status == 200;
      bool index = is_index_type(entries[i].media_type);
      std::string why = !t.error.empty() ? t.error
                        : !ok ? fmt::format("the registry answered {}", t.response.status)
                              : "";
      if (ok && index && !add_index(sweep.graph, entries[i].digest, t.response.body)) {
        why = "the reply is not an index";
      }
      if (!why.empty() && index) {
        unreadable[i] = fmt::format("Cannot read the index {} in {}, so it is unknown what it uses: {}",
                                 entries[i].digest, repo, why);
      }
      if (!why.empty() && !index) LOG_DEBUG("Cannot read {} in {}: {}", entries[i].digest, repo, why);
    };
    if (!get_with_retries(registry, entries.size(), url_of, nullptr, sweep.sizes, take)) {
      throw RunInterrupted(interrupted());
    }
    if (!unreadable.empty()) throw std::runtime_error(unreadable.begin()->second);
  }
}

}  // namespace

TagLookup lookup_of(Transferred& reply) {
  TagLookup lookup;
  lookup.error = std::move(reply.error);
  if (!lookup.error.empty()) return lookup;
  lookup.status = reply.response.status;
  if (lookup.status != 200) return lookup;
  lookup.digest = reply_digest(reply.response);
  std::optional<std::string> header = reply.response.header("docker-content-digest");
  if (header && header != lookup.digest) lookup.received = escape_control(*header);
  return lookup;
}

std::optional<std::string> reply_digest(const HttpResponse& reply) {
  if (std::optional<std::string> header = reply.header("docker-content-digest")) {
    if (is_valid_digest(*header)) return header;
    return std::nullopt;
  }
  if (reply.body.empty()) return std::nullopt;
  if (!is_manifest_type(media_type_of(reply.header("content-type").value_or("")))) {
    return std::nullopt;
  }
  return sha256_digest(reply.body);
}

std::optional<Sweep> resolve_digests(const Registry& registry, const std::string& repo,
                                     const std::vector<std::string>& tags,
                                     const Progress& progress) {
  // Names go into URL paths unescaped: every one is checked before any request.
  if (!is_valid_repository(repo)) {
    throw std::invalid_argument("Not a repository name: " + escape_control(repo));
  }
  for (const std::string& tag : tags) {
    if (!is_valid_tag(tag)) throw std::invalid_argument("Not a tag: " + escape_control(tag));
  }
  Sweep sweep;
  sweep.looked_up_at = Clock::now();
  sweep.lookups.resize(tags.size());
  auto url_of = [&](size_t i) { return manifest_url(registry, repo, tags[i]); };
  auto take = [&](size_t i, Transferred& t) {
    sweep.lookups[i] = to_lookup(t, sweep.graph, url_of(i));
  };
  if (!get_with_retries(registry, tags.size(), url_of, progress, sweep.sizes, take)) {
    return std::nullopt;
  }
  read_index_entries(registry, repo, sweep);
  return sweep;
}

}  // namespace regops
