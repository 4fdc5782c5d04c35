// Removing a tag without deleting its image. A registry that deletes tags
// takes DELETE /v2/<name>/manifests/<tag>. One that deletes manifests only by
// digest (distribution 2.x, Harbor: 400) gets the tag moved onto a
// placeholder of its own, an OCI image manifest over the empty config, and
// then the placeholder deleted by its digest, which takes the tag with it.
// One that deletes nothing (405) is never sent a placeholder. A 400 is read
// by what the registry does, not by its code (Harbor answers UNSUPPORTED and
// deletes by digest): the placeholder's way first proves a DELETE by digest.
// The placeholder needs push rights, and its config blob must be in the
// repository first; garbage collection removes both once they are unused.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "registry/registry_client.h"

namespace regops {

// The empty config ("{}"), the placeholder's only blob.
inline constexpr const char* kEmptyConfig = "{}";
inline constexpr const char* kEmptyConfigDigest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// Whether a reply to a DELETE says the registry deletes no manifest at all
// (distribution with deletes turned off): 405.
bool deletes_nothing(const HttpResponse& reply);

// Whether the reply to a tag DELETE says the registry deletes manifests by
// digest only: a 400 that is not deletes_nothing().
bool deletes_by_digest_only(const HttpResponse& reply);

// Whether the reply to an upload or a manifest PUT says the user may not push.
bool denies_push(const HttpResponse& reply);

// A placeholder manifest for `repo:tag`, unique to the tag and the moment so
// that nothing else shares its digest.
struct Placeholder {
  std::string body;
  std::string digest;
};
Placeholder placeholder_for(const std::string& repo, const std::string& tag,
                            std::chrono::system_clock::time_point now);

// DELETE of the tag itself.
HttpRequest tag_delete_request(const Registry& registry, const std::string& repo,
                               const std::string& tag);

// PUT of the placeholder at `reference`: the tag, or its own digest to learn
// whether the registry takes and deletes one before any tag is moved.
HttpRequest placeholder_request(const Registry& registry, const std::string& repo,
                                const std::string& reference, const Placeholder& placeholder);

// PUT of a manifest as it was read (its bytes and content type) back at the
// tag, for a tag whose placeholder could not be deleted.
HttpRequest restore_request(const Registry& registry, const std::string& repo,
                            const std::string& tag, const HttpResponse& manifest);

// Puts the empty config into the repository unless it is there already: a
// HEAD, then an upload of its two bytes. nullopt when it is there; else the
// reply that refused it. Transport failures throw.
std::optional<HttpResponse> place_empty_config(const Registry& registry, const std::string& repo);

}  // namespace regops
