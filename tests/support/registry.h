// A throwaway Docker registry (Debian's docker-registry) on 127.0.0.1 with TLS
// from a test CA, htpasswd Basic auth and deletes enabled, plus helpers that
// seed it through the HTTP API: images, OCI manifests, manifest lists, OCI
// indexes, and tags that share a digest.
#pragma once

#include <map>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "net/http.h"
#include "support/process.h"

namespace regops_test {

struct RegistryOptions {
  bool deletes = true;
  std::string user = "corvane";
  std::string password;  // required
};

class RegistryServer {
 public:
  // Makes its PKI in `pki_dir` unless ca.crt is already there.
  RegistryServer(const std::string& dir, const RegistryOptions& options);
  const std::string& url() const { return url_; }
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  pid_t pid() const { return daemon_.pid(); }
  void stop() { daemon_.stop(); }
  // Stops the registry and runs its own garbage-collect on its storage.
  void garbage_collect();
  // Starts it again on the same storage and port, with Basic auth.
  void restart();
  // Whether the storage still holds the blob (a layer, config or manifest).
  bool holds_blob(const std::string& digest) const;
  // The same storage and port, now asking for tokens of the given service
  // (seed it first: the seeder speaks Basic).
  void restart_with_token_auth(const std::string& realm, const std::string& signing_cert);

 private:
  void start(const std::string& auth);
  std::string dir_;
  std::string url_;
  int port_ = 0;
  bool deletes_ = true;
  Daemon daemon_;
};

struct Manifest {
  std::string digest;
  std::string media_type;
  std::string body;
  std::string platform = "linux/amd64";  // what a list names it for
};

// Pushes through the registry's HTTP API with the given credentials.
class Seeder {
 public:
  Seeder(const std::string& url, const std::string& ca_file, regops::Credentials creds);

  // `created`, an RFC 3339 time, goes into the image's config when given.
  // An empty `tag` pushes it by digest, untagged, as a platform image of a
  // list is pushed. Its layer is the bytes "layer of {seed}". `platform` is
  // "os/arch" of its config.
  Manifest push_image(const std::string& repo, const std::string& tag,
                      const std::string& seed, bool oci = false,
                      const std::string& created = "",
                      const std::string& platform = "linux/amd64");
  // A manifest list (or, with oci, an index) naming one child manifest, for
  // the child's platform.
  Manifest push_list(const std::string& repo, const std::string& tag,
                     const Manifest& child, bool oci = false);
  Manifest put_manifest(const std::string& repo, const std::string& reference,
                        const std::string& media_type, const std::string& body);
  // An OCI 1.1 artifact (a signature bundle, an SBOM) whose subject is
  // `subject`, pushed by digest with the one layer `content`. As a client
  // keeps them on a registry without the referrers API, the index at the tag
  // sha256-{hex of the subject} lists it beside the subject's earlier ones.
  Manifest attach(const std::string& repo, const Manifest& subject,
                  const std::string& artifact_type, const std::string& content);
  // The index at that tag as it stands.
  Manifest referrers_index(const std::string& subject_digest) const {
    return fallback_.at(subject_digest);
  }
  // Tags an existing manifest again, so that both tags share its digest.
  Manifest retag(const std::string& repo, const std::string& tag, const Manifest& m) {
    return put_manifest(repo, tag, m.media_type, m.body);
  }
  // `count` tags named {prefix}{i}, each an OCI manifest of its own digest
  // (an annotation tells them apart) over one shared image: one request a tag.
  std::vector<Manifest> push_variants(const std::string& repo, const std::string& prefix,
                                      int count);
  // `count` tags named {prefix}{i}, each a manifest list over a platform
  // image of its own pushed by digest, untagged, as build-and-push makes
  // them: two requests a tag. Returns the lists.
  std::vector<Manifest> push_variant_lists(const std::string& repo, const std::string& prefix,
                                           int count);
  // `count` repositories named {prefix}{i}, each with tag "t", made by mounting
  // the blobs of one source image: three requests a repository.
  void push_repositories(const std::string& prefix, int count);
  // The status of a HEAD of the manifest at `reference` (a tag or a digest).
  long status(const std::string& repo, const std::string& reference);
  // The repository's tags as the registry lists them now (null gives none).
  std::vector<std::string> tags(const std::string& repo);
  // A few sample repositories for the demo: nested names, shared digests,
  // manifest lists (over tagged and untagged platform images, with a
  // signature tag), an OCI index, and one repository with 120 tags.
  // `between` is called between pushes: the demo stops there at Ctrl-C.
  void seed_samples(const std::function<void()>& between = {});

 private:
  regops::HttpResponse send(regops::HttpRequest req);
  std::string push_blob(const std::string& repo, const std::string& content);
  void mount_blob(const std::string& repo, const std::string& digest,
                  const std::string& from);
  std::string oci_manifest(const std::string& repo, const std::string& annotation);
  std::string url_, ca_file_;
  regops::Credentials creds_;
  regops::HttpClient http_;
  std::set<std::string> base_pushed_;  // repositories holding the shared blobs
  std::map<std::string, Manifest> fallback_;  // subject digest -> its referrers' index
};

std::string sha256_digest(const std::string& data);

}  // namespace regops_test
