/*
 * Builds the requests and reads the replies for taking a tag off its image, and leaves the order
 * of the steps to the caller; only place_empty_config() sends anything itself. The placeholder's
 * way needs the config blob in the repository first, then a PUT of the manifest, then a DELETE by
 * the digest that placeholder_for() took over the very bytes it returns as the body.
 * restore_request() is the way back, built from the reply in which the tag's manifest was read.
 */
#include "registry/untag.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/json_reply.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "registry/pagination.h"

namespace regops {
namespace {

constexpr const char* kOciManifestType = "application/vnd.oci.image.manifest.v1+json";

std::string blob_url(const Registry& registry, const std::string& repo,
                     const std::string& digest) {
  return fmt::format("{}/v2/{}/blobs/{}", registry.url, repo, digest);
}

}  // namespace

bool deletes_nothing(const HttpResponse& reply) { return reply.status == 405; }

bool deletes_by_digest_only(const HttpResponse& reply) {
  return reply.status == 400 && !deletes_nothing(reply);
}

bool denies_push(const HttpResponse& reply) {
  return reply.status == 401 || reply.status == 403;
}

Placeholder placeholder_for(const std::string& repo, const std::string& tag,
                            std::chrono::system_clock::time_point now) {
  // The description holds the repository, the tag and the clock's full count, so two tags, or one
  // tag at two moments, give different bytes and thus different digests. Deleting one placeholder
  // by digest then cannot take another tag with it. The config's size of 2 is the length of
  // kEmptyConfig and has to change with it.
  nlohmann::ordered_json manifest = {
      {"schemaVersion", 2},
      {"mediaType", kOciManifestType},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"},
        {"digest", kEmptyConfigDigest},
        {"size", 2}}},
      {"layers", nlohmann::ordered_json::array()},
      {"annotations",
       {{"org.opencontainers.image.created", format_rfc3339(now)},
        {"org.opencontainers.image.description",
         fmt::format("regops placeholder: removes the tag {}:{} ({} ns)", repo, tag,
                     now.time_since_epoch().count())}}}};
  // Dumped once: the digest holds only for these exact bytes, so the body must be sent as it is
  // and not be serialized again.
  std::string body = manifest.dump();
  return {body, sha256_digest(body)};
}

HttpRequest tag_delete_request(const Registry& registry, const std::string& repo,
                               const std::string& tag) {
  return bare_request("DELETE", manifest_url(registry, repo, tag));
}

HttpRequest placeholder_request(const Registry& registry, const std::string& repo,
                                const std::string& reference, const Placeholder& placeholder) {
  HttpRequest req = bare_request("PUT", manifest_url(registry, repo, reference),
                                 {std::string("Content-Type: ") + kOciManifestType});
  req.body = placeholder.body;
  return req;
}

HttpRequest restore_request(const Registry& registry, const std::string& repo,
                            const std::string& tag, const HttpResponse& manifest) {
  // The type goes back as the registry gave it, since an index or a Docker manifest sent under
  // another type may be refused. The OCI type stands in only when the reply named none.
  std::string type = manifest.header("content-type").value_or(kOciManifestType);
  HttpRequest req =
      bare_request("PUT", manifest_url(registry, repo, tag), {"Content-Type: " + type});
  req.body = manifest.body;
  return req;
}

std::optional<HttpResponse> place_empty_config(const Registry& registry,
                                               const std::string& repo) {
  HttpResponse head =
      send_one(registry, bare_request("HEAD", blob_url(registry, repo, kEmptyConfigDigest)));
  // Any status but 200 leads to an upload, not just 404, so a refusal the caller gets to see comes
  // from the POST or the PUT, never from this HEAD.
  if (head.status == 200) return std::nullopt;
  HttpResponse started = send_one(
      registry, bare_request("POST", fmt::format("{}/v2/{}/blobs/uploads/", registry.url, repo)));
  if (started.status != 202) return started;
  // The upload goes on where the registry says, which must be the registry itself.
  std::string at = resolve_next(registry.url, started.header("location").value_or(""),
                                "upload location");
  // The location may already carry a query that has to survive: one ending in "?state=x" gets
  // "&digest=...", one without a query gets "?digest=...".
  HttpRequest put = bare_request(
      "PUT", fmt::format("{}{}digest={}", at, at.find('?') == std::string::npos ? "?" : "&",
                         kEmptyConfigDigest),
      {"Content-Type: application/octet-stream"});
  put.body = kEmptyConfig;
  HttpResponse finished = send_one(registry, std::move(put));
  if (finished.status != 201) return finished;
  return std::nullopt;
}

}  // namespace regops
