/*
 * Runs a real docker-registry process out of one directory and fills it through its own HTTP API.
 * The server picks its port and password file once, then each start rewrites registry.yml and
 * blocks until the registry answers, so the URL and the stored data survive a restart. Seeding
 * goes the other way round from reading: blobs first, then the manifest that names them, then a
 * list over that manifest, because the registry checks references when a manifest is put. Digests
 * are computed locally over the exact bytes sent, and a refused push throws with the registry's
 * answer.
 */
#include "support/registry.h"

#include <ctime>

#include <fstream>

#include <openssl/evp.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "registry/registry_client.h"
#include "standins/token_service.h"
#include "support/tls.h"

namespace regops_test {
namespace {

using nlohmann::json;

// These go both into the mediaType field of a body and into the Content-Type of its PUT, so the
// two agree.
constexpr const char* kSchema2 = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char* kOciManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kList = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr const char* kOciIndex = "application/vnd.oci.image.index.v1+json";

// Returns the fragment that config_yaml puts under `auth:`. The two-space indent is part of the
// contract, as YAML nests by it.
std::string htpasswd_auth(const std::string& dir) {
  return fmt::format("  htpasswd:\n    realm: regops-test\n    path: {}/htpasswd\n", dir);
}

// `auth` must come already indented and goes last. The placeholders are numbered because the
// directory is used three times: for the storage root, the certificate and the key.
std::string config_yaml(const std::string& dir, int port, bool deletes,
                        const std::string& auth) {
  return fmt::format(R"(version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: {0}/data
  delete:
    enabled: {2}
http:
  addr: 127.0.0.1:{1}
  secret: regops-test-secret
  tls:
    certificate: {0}/server.crt
    key: {0}/server.key
auth:
{3})",
                     dir, port, deletes ? "true" : "false", auth);
}

// Polls /v2/ without credentials until it answers 401, which shows that TLS, HTTP and the auth
// layer all work. A registry set up without auth would answer 200 and never count as up. The
// pauses alone add up to 200 x 50 ms = 10 s before it gives up and throws with the registry's log.
void wait_until_up(const std::string& url, const std::string& ca_file,
                   const std::string& log) {
  regops::HttpClient http;
  regops::HttpRequest req;
  req.url = url + "/v2/";
  req.ca_file = ca_file;
  req.connect_timeout_s = 1;
  for (int i = 0; i < 200; ++i) {
    // While the process is still starting, a failed request is expected, so an exception only
    // means another try.
    try {
      if (http.perform(req, "the test registry").status == 401) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the test registry did not start: " + read_file(log));
}

}  // namespace

// Gives the form registries use: "sha256:" and 64 lowercase hex digits, 71 characters in all. The
// zero padding matters: byte 0x0a must come out as "0a", not "a".
std::string sha256_digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The certificates and the password file must exist before start(), since registry.yml points at
// them. An existing ca.crt means the directory's PKI is reused. htpasswd gets -B because the
// registry accepts only bcrypt entries, and -n prints the entry so that the shell can redirect it.
RegistryServer::RegistryServer(const std::string& dir, const RegistryOptions& options)
    : dir_(dir) {
  if (!std::filesystem::exists(dir + "/ca.crt")) make_test_pki(dir);
  sh(fmt::format("htpasswd -Bbn {} {} > {}/htpasswd", shell_quote(options.user),
                 shell_quote(options.password), dir));
  // Chosen once and kept, so that url_ still holds after a restart.
  port_ = free_port();
  deletes_ = options.deletes;
  url_ = "https://127.0.0.1:" + std::to_string(port_);
  start(htpasswd_auth(dir));
}

// Writes the configuration anew, launches the daemon and returns only once it answers. A caller
// with a running daemon stops it first, because the new one takes the same port and storage.
void RegistryServer::start(const std::string& auth) {
  write_file(dir_ + "/registry.yml", config_yaml(dir_, port_, deletes_, auth));
  // The registry reads REGISTRY_* variables as overrides, so it gets none.
  daemon_ = Daemon({"/usr/bin/env", "-i", "/usr/bin/docker-registry", "serve",
                    dir_ + "/registry.yml"},
                   {}, dir_ + "/registry.log");
  wait_until_up(url_, ca_file(), dir_ + "/registry.log");
}

// The registry is stopped first, as its collector must not run while uploads may be written. It
// uses the registry.yml of the last start and leaves the registry down: call restart() before
// sending more requests.
void RegistryServer::garbage_collect() {
  daemon_.stop();
  Scratch scratch;
  RunResult r = run_process({"/usr/bin/env", "-i", "/usr/bin/docker-registry", "garbage-collect",
                             dir_ + "/registry.yml"},
                            {}, scratch);
  if (r.status != 0) throw std::runtime_error("garbage-collect failed: " + r.out + r.err);
}

// Returns to Basic auth even after restart_with_token_auth(), because start() overwrites the auth
// section.
void RegistryServer::restart() {
  daemon_.stop();
  start(htpasswd_auth(dir_));
}

// Looks at the storage on disk, not through HTTP, so it also works while the registry is stopped.
// For "sha256:ab12..." it opens .../sha256/ab/ab12.../data; a digest given without its prefix
// works too, since npos + 1 is 0.
bool RegistryServer::holds_blob(const std::string& digest) const {
  std::string hex = digest.substr(digest.find(':') + 1);
  return std::ifstream(fmt::format("{}/data/docker/registry/v2/blobs/sha256/{}/{}/data", dir_,
                                   hex.substr(0, 2), hex))
      .good();
}

// The certificate is a path to the bundle that token signatures are checked against. An anonymous
// /v2/ request still gets 401 here, so the wait in start() works unchanged.
void RegistryServer::restart_with_token_auth(const std::string& realm,
                                             const std::string& signing_cert) {
  daemon_.stop();
  start(fmt::format("  token:\n    realm: {}\n    service: {}\n    issuer: {}\n"
                    "    rootcertbundle: {}\n",
                    realm, kTokenServiceName, kTokenIssuer, signing_cert));
}

Seeder::Seeder(const std::string& url, const std::string& ca_file,
               regops::Credentials creds)
    : url_(url), ca_file_(ca_file), creds_(std::move(creds)) {}

// Takes the request by value so it can fill in the credentials and the CA without touching the
// caller's copy. `auth` points at this object's creds_.
regops::HttpResponse Seeder::send(regops::HttpRequest req) {
  req.auth = &creds_;
  req.ca_file = ca_file_;
  return http_.perform(req, "the test registry");
}

// Uploads in two steps: a POST opens a session and answers 202 with its Location, then one PUT
// sends all the bytes with their digest and closes it.
std::string Seeder::push_blob(const std::string& repo, const std::string& content) {
  regops::HttpRequest start;
  start.method = "POST";
  start.url = fmt::format("{}/v2/{}/blobs/uploads/", url_, repo);
  regops::HttpResponse r = send(start);
  std::string location = r.header("location").value_or("");
  if (r.status != 202 || location.empty()) {
    throw std::runtime_error(fmt::format("blob upload refused: {} {}", r.status, r.body));
  }
  std::string digest = sha256_digest(content);
  regops::HttpRequest put;
  put.method = "PUT";
  // The Location may be a path or a full URL, and may carry a query already.
  // "/v2/app/blobs/uploads/u?_state=x" becomes url_ + that + "&digest=sha256:..."; without a "?"
  // the digest starts the query.
  put.url = (location.starts_with("/") ? url_ + location : location) +
            (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + digest;
  put.body = content;
  put.headers = {"Content-Type: application/octet-stream"};
  r = send(put);
  if (r.status != 201) {
    throw std::runtime_error(fmt::format("blob put refused: {} {}", r.status, r.body));
  }
  return digest;
}

// `reference` is a tag or the digest of `body`. The body is returned byte for byte, which is what
// lets retag() put it again under the same digest.
Manifest Seeder::put_manifest(const std::string& repo, const std::string& reference,
                              const std::string& media_type, const std::string& body) {
  regops::HttpRequest put;
  put.method = "PUT";
  put.url = fmt::format("{}/v2/{}/manifests/{}", url_, repo, reference);
  put.body = body;
  put.headers = {"Content-Type: " + media_type};
  regops::HttpResponse r = send(put);
  if (r.status != 201) {
    throw std::runtime_error(fmt::format("manifest put refused: {} {}", r.status, r.body));
  }
  return {sha256_digest(body), media_type, body};
}

// The seed goes into both a config label and the layer, so different seeds give different digests,
// while equal arguments give the same image again. The layer is plain text despite its gzip media
// type.
Manifest Seeder::push_image(const std::string& repo, const std::string& tag,
                            const std::string& seed, bool oci, const std::string& created,
                            const std::string& platform) {
  // "linux/arm64" splits into os "linux" and architecture "arm64".
  size_t slash = platform.find('/');
  json image = {{"architecture", platform.substr(slash + 1)}, {"os", platform.substr(0, slash)},
                {"config", {{"Labels", {{"seed", seed}}}}},
                {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}};
  // Without a time the field is left out altogether, so the image has no creation date.
  if (!created.empty()) image["created"] = created;
  std::string config = image.dump();
  std::string layer = "layer of " + seed;
  // Both blobs are pushed while this object is being built, so they are in the repository before
  // the manifest is put below. The sizes come from the same strings that are uploaded.
  json manifest = {
      {"schemaVersion", 2},
      {"mediaType", oci ? kOciManifest : kSchema2},
      {"config",
       {{"mediaType", oci ? "application/vnd.oci.image.config.v1+json"
                          : "application/vnd.docker.container.image.v1+json"},
        {"size", config.size()},
        {"digest", push_blob(repo, config)}}},
      {"layers",
       {{{"mediaType", oci ? "application/vnd.oci.image.layer.v1.tar+gzip"
                           : "application/vnd.docker.image.rootfs.diff.tar.gzip"},
         {"size", layer.size()},
         {"digest", push_blob(repo, layer)}}}}};
  // Serialized once: the digest used as reference must be that of the very bytes sent.
  std::string body = manifest.dump();
  Manifest m = put_manifest(repo, tag.empty() ? sha256_digest(body) : tag,
                            oci ? kOciManifest : kSchema2, body);
  // Kept for push_list(), which names the child's platform in its entry.
  m.platform = platform;
  return m;
}

// Returns the status without judging it, so a 404 for a deleted manifest is a normal result. The
// Accept header matters because a registry may answer 404 for a manifest type the client did not
// ask for.
long Seeder::status(const std::string& repo, const std::string& reference) {
  regops::HttpRequest req;
  req.method = "HEAD";
  req.url = fmt::format("{}/v2/{}/manifests/{}", url_, repo, reference);
  req.headers = {regops::kManifestAccept};
  return send(req).status;
}

Manifest Seeder::attach(const std::string& repo, const Manifest& subject,
                        const std::string& artifact_type, const std::string& content) {
  // The config is the two-byte empty JSON object that OCI defines for artifacts without one. It is
  // still a blob and has to be pushed.
  const std::string empty = "{}";
  json artifact = {
      {"schemaVersion", 2},
      {"mediaType", kOciManifest},
      {"artifactType", artifact_type},
      {"config",
       {{"mediaType", "application/vnd.oci.empty.v1+json"},
        {"size", empty.size()},
        {"digest", push_blob(repo, empty)}}},
      {"layers",
       {{{"mediaType", artifact_type}, {"size", content.size()}, {"digest", push_blob(repo, content)}}}},
      {"subject",
       {{"mediaType", subject.media_type}, {"size", subject.body.size()}, {"digest", subject.digest}}}};
  std::string body = artifact.dump();
  Manifest m = put_manifest(repo, sha256_digest(body), kOciManifest, body);
  // The index is extended from the copy in fallback_, not read back from the registry. A subject's
  // first artifact starts an empty index; a second one gives an index with two entries.
  json index = {{"schemaVersion", 2}, {"mediaType", kOciIndex}, {"manifests", json::array()}};
  if (auto it = fallback_.find(subject.digest); it != fallback_.end()) index = json::parse(it->second.body);
  index["manifests"].push_back({{"mediaType", kOciManifest},
                                {"size", body.size()},
                                {"digest", m.digest},
                                {"artifactType", artifact_type}});
  // substr(7) drops "sha256:", so "sha256:ab12..." gives the tag "sha256-ab12...", as a tag cannot
  // hold a colon. The new index replaces the remembered one.
  fallback_[subject.digest] =
      put_manifest(repo, "sha256-" + subject.digest.substr(7), kOciIndex, index.dump());
  return m;
}

// The child has to be in `repo` already, since the registry refuses a list whose manifests it does
// not hold.
Manifest Seeder::push_list(const std::string& repo, const std::string& tag,
                           const Manifest& child, bool oci) {
  json list = {{"schemaVersion", 2},
               {"mediaType", oci ? kOciIndex : kList},
               {"manifests",
                {{{"mediaType", child.media_type},
                  {"size", child.body.size()},
                  {"digest", child.digest},
                  {"platform",
                   {{"architecture", child.platform.substr(child.platform.find('/') + 1)},
                    {"os", child.platform.substr(0, child.platform.find('/'))}}}}}}};
  return put_manifest(repo, tag, oci ? kOciIndex : kList, list.dump());
}

// Makes a blob of `from` available in `repo` without sending its bytes. A registry that does not
// mount answers 202 and opens an upload instead, which counts as a refusal here.
void Seeder::mount_blob(const std::string& repo, const std::string& digest,
                        const std::string& from) {
  regops::HttpRequest mount;
  mount.method = "POST";
  mount.url = fmt::format("{}/v2/{}/blobs/uploads/?mount={}&from={}", url_, repo, digest, from);
  regops::HttpResponse r = send(mount);
  if (r.status != 201) {
    throw std::runtime_error(fmt::format("blob mount refused: {} {}", r.status, r.body));
  }
}

// An OCI manifest over the config and layer blobs already in `repo`, told
// apart from its siblings by one annotation.
std::string Seeder::oci_manifest(const std::string& repo, const std::string& annotation) {
  // Sizes and digests below are computed from these same strings, so they match the blobs whatever
  // the text is.
  static const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  static const std::string layer = "shared layer";
  // The two blobs are pushed on the first call for a repository only; later calls send nothing and
  // just build the body.
  if (!base_pushed_.count(repo)) {
    push_blob(repo, config);
    push_blob(repo, layer);
    base_pushed_.insert(repo);
  }
  return json{{"schemaVersion", 2},
              {"mediaType", kOciManifest},
              {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                          {"size", config.size()},
                          {"digest", sha256_digest(config)}}},
              {"layers", {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                           {"size", layer.size()},
                           {"digest", sha256_digest(layer)}}}},
              {"annotations", {{"org.example.variant", annotation}}}}
      .dump();
}

// The annotation holds the repository as well as the tag, so "v0" in two repositories gets two
// digests.
std::vector<Manifest> Seeder::push_variants(const std::string& repo,
                                            const std::string& prefix, int count) {
  std::vector<Manifest> out;
  for (int i = 0; i < count; ++i) {
    std::string tag = prefix + std::to_string(i);
    out.push_back(put_manifest(repo, tag, kOciManifest, oci_manifest(repo, repo + ":" + tag)));
  }
  return out;
}

// Each child goes up before its list. The child's body is the one push_variants() makes for the
// same repository and tag, so using both with one prefix gives shared digests and moves the tags
// to the lists.
std::vector<Manifest> Seeder::push_variant_lists(const std::string& repo,
                                                 const std::string& prefix, int count) {
  std::vector<Manifest> out;
  for (int i = 0; i < count; ++i) {
    std::string tag = prefix + std::to_string(i);
    std::string body = oci_manifest(repo, repo + ":" + tag);
    Manifest child = put_manifest(repo, sha256_digest(body), kOciManifest, body);
    out.push_back(push_list(repo, tag, child));
  }
  return out;
}

// oci_manifest() pushes the blobs into the source repository as a side effect, and no manifest is
// put there, so the source has no tags. Each new repository gets the same body, so all the "t"
// tags share one digest.
void Seeder::push_repositories(const std::string& prefix, int count) {
  const std::string source = prefix + "source";
  std::string manifest = oci_manifest(source, "shared");
  json m = json::parse(manifest);
  for (int i = 0; i < count; ++i) {
    std::string repo = prefix + std::to_string(i);
    mount_blob(repo, m["config"]["digest"], source);
    mount_blob(repo, m["layers"][0]["digest"], source);
    put_manifest(repo, "t", kOciManifest, manifest);
  }
}

// Reads a single page of up to 1000 tags and follows no further one. An answer other than 200
// throws.
std::vector<std::string> Seeder::tags(const std::string& repo) {
  regops::HttpRequest get;
  get.url = fmt::format("{}/v2/{}/tags/list?n=1000", url_, repo);
  regops::HttpResponse r = send(get);
  if (r.status != 200) throw std::runtime_error("tags list refused: " + r.body);
  json body = json::parse(r.body);
  std::vector<std::string> out;
  // The registry can send null in place of a list once the tags are gone.
  if (body["tags"].is_array()) out = body["tags"].get<std::vector<std::string>>();
  return out;
}

namespace {

// An RFC 3339 time `days` days before now, so that --keep-last and
// --older-than have dates to work on.
std::string days_ago(int days) {
  // Whole days of 86400 seconds, formatted in UTC to match the trailing Z.
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// `between` may be empty. If it throws, the exception leaves this method and what was pushed so
// far stays in the registry.
void Seeder::seed_samples(const std::function<void()>& between) {
  auto next = [&] {
    if (between) between();
  };
  push_image("team/app", "v1", "team/app v1", false, days_ago(60));
  next();
  // "latest" is put with the body of v2, so the two tags share one digest.
  retag("team/app", "latest", push_image("team/app", "v2", "team/app v2", false, days_ago(3)));
  next();
  push_image("plain", "1.0", "plain 1.0", false, days_ago(400));
  next();
  push_list("library/multiarch", "1.25",
            push_image("library/multiarch", "1.25-amd64", "multiarch amd64", false,
                       days_ago(30)));
  next();
  push_list("oci/tool", "2.0",
            push_image("oci/tool", "2.0-amd64", "oci tool", true, days_ago(14)), true);
  // team/app also has a list over a tagged platform image: deleting
  // arm64-docker alone keeps it ("Kept ... uses it").
  next();
  push_list("team/app", "v1-list",
            push_image("team/app", "arm64-docker", "team/app arm64", false, days_ago(45),
                       "linux/arm64"));
  // builds/app as build-and-push makes it: lists over untagged platform
  // images, one with a cosign signature tag; deleting 1.0 takes both along.
  next();
  // The list is kept because the signature tag further down is named after its digest.
  Manifest one = push_list("builds/app", "1.0",
                           push_image("builds/app", "", "builds 1.0", false, days_ago(20)));
  next();
  push_list("builds/app", "2.0", push_image("builds/app", "", "builds 2.0", false, days_ago(2)));
  next();
  // cosign's naming: the digest of the signed manifest with "-" for ":" and ".sig" at the end. It
  // names the list, not the platform image under it.
  push_image("builds/app", "sha256-" + one.digest.substr(7) + ".sig", "signature of 1.0", false,
             days_ago(20));
  // A build a day for 120 days, the newest last.
  next();
  // build-000 is 120 days old and build-119 one day old. The padding to three digits makes the
  // order by name the same as the order by date.
  for (int i = 0; i < 120; ++i) {
    next();
    push_image("many-tags", fmt::format("build-{:03}", i), fmt::format("build {}", i), false,
               days_ago(120 - i));
  }
}

}  // namespace regops_test
