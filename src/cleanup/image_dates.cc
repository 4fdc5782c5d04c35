/*
 * Dates the image behind each tag in three rounds of GETs: the tags' manifests, the children of
 * those that are indexes, then the config blobs that all of these name. Each round is one batch
 * whose results line up by position with its URLs, and side vectors map a position back to the tag
 * it was asked for. A reply that cannot be used ends the whole call with an exception, so the
 * later steps index into the results without checking for gaps. Only blob replies may pass through
 * redirects before they are read.
 */
#include "cleanup/image_dates.h"

#include "cleanup/sweep.h"

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "common/interrupt.h"
#include "common/json_reply.h"
#include "term/output.h"
#include "common/time_text.h"
#include "common/url.h"
#include "registry/names.h"

namespace regops {
namespace {

using nlohmann::json;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Registries that keep blobs in object storage (S3, GCS, Azure) answer a blob
// GET with a redirect to the store. Followed up to kMaxBlobRedirects times,
// https only (http only from an http registry), and with no credentials: the
// store's own signed URL is the permission.
void follow_blob_redirects(const Registry& registry, std::vector<std::string> urls,
                           std::vector<Transferred>& replies) {
  // `urls` and `replies` are parallel. Each hop asks again only for the replies that are still
  // redirects and writes the new reply over the old one. A blob that redirects a fourth time keeps
  // that redirect as its reply, which get_objects then refuses because it is not a 200.
  for (int hop = 0; hop < kMaxBlobRedirects; ++hop) {
    std::vector<size_t> which;
    std::vector<HttpRequest> requests;
    for (size_t i = 0; i < replies.size(); ++i) {
      const Transferred& t = replies[i];
      if (!t.error.empty() || !is_redirect(t.response.status)) continue;
      std::string location = t.response.header("location").value_or("");
      std::optional<std::string> target = redirect_target(urls[i], location);
      if (!target) {
        throw std::runtime_error(fmt::format(
            "The registry redirected GET {} to {}, which regops does not follow: only https "
            "addresses are",
            urls[i], escape_control(location)));
      }
      // The URL moves on with the hop, so that a further redirect is resolved against the address
      // that sent it, and an error names that address.
      urls[i] = *target;
      HttpRequest req;
      req.url = *target;
      req.ca_file = registry.ca_file;
      requests.push_back(std::move(req));
      which.push_back(i);
    }
    if (which.empty()) return;
    std::optional<std::vector<Transferred>> sent = registry.http->perform_many(
        requests, "the registry's blob store", kRegistryConnections, nullptr);
    if (!sent) throw RunInterrupted(interrupted());
    // Only the redirected requests were sent, so `which` turns the k-th new reply back into its
    // place in `replies`: with redirects at 1 and 4, the second new reply goes to 4.
    for (size_t k = 0; k < which.size(); ++k) replies[which[k]] = std::move((*sent)[k]);
  }
}

// GETs every URL, a few at a time; anything but a 200 with a JSON object
// throws, naming what was being dated.
std::vector<json> get_objects(const Registry& registry,
                              const std::vector<std::string>& urls,
                              const std::vector<std::string>& headers,
                              const std::function<std::string(size_t)>& dating,
                              bool blobs = false,
                              std::vector<std::string>* digests = nullptr) {
  std::optional<std::vector<Transferred>> sent =
      send_many_to_registry(registry, "GET", urls, headers);
  if (!sent) throw RunInterrupted(interrupted());
  std::vector<Transferred>& replies = *sent;
  if (blobs) follow_blob_redirects(registry, urls, replies);
  std::vector<json> objects;
  objects.reserve(replies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    const Transferred& t = replies[i];
    if (!t.error.empty()) throw std::runtime_error(t.error);
    std::string why;
    if (t.response.status != 200) {
      why = fmt::format("the registry answered {} to GET {}", t.response.status, urls[i]);
    } else if (json body =
                   parse_reply(t.response.body, "The registry's reply to GET " + urls[i]);
               body.is_object()) {
      objects.push_back(std::move(body));
      // An entry is added even when the reply names no digest, so that `digests` stays in step
      // with `urls`.
      if (digests) digests->push_back(reply_digest(t.response).value_or(""));
      continue;
    } else {
      why = "the reply to GET " + urls[i] + " is not a JSON object";
    }
    throw std::runtime_error(
        fmt::format("Cannot tell when {} was made: {}", dating(i), why));
  }
  return objects;
}

// Empty for a missing, non-string or malformed digest. The validity check matters because callers
// put the result into request URLs as it is.
std::string digest_in(const json& node) {
  if (!node.is_object() || !node.contains("digest") || !node["digest"].is_string())
    return {};
  const std::string& d = node["digest"].get_ref<const std::string&>();
  return is_valid_digest(d) ? d : std::string();
}

}  // namespace

CreatedTimes image_created(const Registry& registry, const std::string& repo,
                           const std::vector<std::string>& tags, ImageIds* images,
                           std::map<std::string, std::string>* digests) {
  const std::string blobs_base = fmt::format("{}/v2/{}/blobs/", registry.url, repo);
  auto tag_name = [&](size_t i) { return repo + ":" + tags[i]; };
  std::vector<std::string> urls;
  for (const std::string& t : tags) urls.push_back(manifest_url(registry, repo, t));
  std::vector<std::string> received;
  std::vector<json> manifests =
      get_objects(registry, urls, {kManifestAccept}, tag_name, false, &received);
  for (size_t i = 0; digests && i < tags.size(); ++i) {
    if (!received[i].empty()) (*digests)[tags[i]] = received[i];
  }

  // Indexes and manifest lists: date their children.
  std::vector<std::vector<std::string>> configs(tags.size());
  std::vector<std::string> child_urls;
  std::vector<size_t> child_tag;
  // An index contributes its children's digests, any other manifest its own config. A manifest
  // with neither leaves its tag without configs, and so without a date or an image id.
  for (size_t i = 0; i < tags.size(); ++i) {
    if (manifests[i].contains("manifests") && manifests[i]["manifests"].is_array()) {
      for (const json& child : manifests[i]["manifests"]) {
        if (std::string d = digest_in(child); !d.empty()) {
          child_urls.push_back(manifest_url(registry, repo, d));
          child_tag.push_back(i);
        }
      }
    } else if (std::string d = digest_in(manifests[i].value("config", json()));
               !d.empty()) {
      configs[i].push_back(d);
    }
  }
  // Children are read one level deep: a child without a `config`, such as an index inside an
  // index, adds nothing to its tag.
  std::vector<json> children =
      get_objects(registry, child_urls, {kManifestAccept},
                  [&](size_t c) { return tag_name(child_tag[c]); });
  for (size_t c = 0; c < children.size(); ++c) {
    if (std::string d = digest_in(children[c].value("config", json())); !d.empty()) {
      configs[child_tag[c]].push_back(d);
    }
  }

  // Each config blob once, however many tags share it.
  std::map<std::string, size_t> blob_index;
  std::vector<std::string> blob_urls;
  std::vector<size_t> blob_tag;
  for (size_t i = 0; i < tags.size(); ++i) {
    for (const std::string& d : configs[i]) {
      // emplace records the position the URL is about to take and does nothing for a digest
      // already there. With configs {A, B} for one tag and {B} for the next, A gets 0 and B gets
      // 1, B is fetched once, and an error on it names the first tag.
      if (blob_index.emplace(d, blob_urls.size()).second) {
        blob_urls.push_back(blobs_base + d);
        blob_tag.push_back(i);
      }
    }
  }
  std::vector<json> blobs = get_objects(
      registry, blob_urls, {}, [&](size_t b) { return tag_name(blob_tag[b]); }, true);

  CreatedTimes created;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (images && !configs[i].empty()) {
      std::vector<std::string> ids = configs[i];
      // Sorted, so that two indexes that list the same configs in a different order get the same
      // id: B, A and A, B both give "A B ".
      std::sort(ids.begin(), ids.end());
      std::string id;
      for (const std::string& d : ids) id += d + " ";
      (*images)[tags[i]] = id;
    }
    for (const std::string& d : configs[i]) {
      const json& config = blobs[blob_index[d]];
      if (!config.contains("created") || !config["created"].is_string()) continue;
      if (auto at = parse_rfc3339(config["created"].get<std::string>())) {
        // The first date found makes the entry, and a further child can only move it forward:
        // children made at 10:00 and 10:05 date the tag 10:05.
        auto [it, fresh] = created.emplace(tags[i], *at);
        if (!fresh) it->second = std::max(it->second, *at);
      }
    }
  }
  return created;
}

}  // namespace regops
