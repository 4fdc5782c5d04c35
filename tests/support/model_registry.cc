/*
 * Serves a registry out of maps in memory through an httplib server that listens on its own
 * thread. Requests of the registered methods enter at route(), which logs them, offers them to the
 * test's own answer function and then picks a serve method by path. Test-side calls such as
 * push(), put() and remove() change the same maps directly and leave no trace in the log. One
 * mutex guards maps, settings and log, because handlers run on pool threads. One condition
 * variable serves a hold both ways: requests announce that they wait, and release() lets them go.
 */
#include "support/model_registry.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/sha256.h"
#include "support/socket_options.h"

namespace regops_test {
namespace {

using nlohmann::json;

constexpr const char* kImageType = "application/vnd.docker.distribution.manifest.v2+json";

// The nested braces make "errors" an array of one object: {"errors":[{"code":"X","message":"X"}]}.
// Callers write `return refuse(...)` to answer and leave in one step.
void refuse(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_content(json{{"errors", {{{"code", code}, {"message", code}}}}}.dump(),
                  "application/json");
}

// A tag cannot contain a colon, so the prefix is enough to tell the two kinds of reference apart.
bool is_digest(const std::string& reference) { return reference.starts_with("sha256:"); }

}  // namespace

// Returns only once the server is running, so a test can send its first request to url() straight
// away.
ModelRegistry::ModelRegistry() {
  server_.set_keep_alive_max_count(1);
  answer_like_go(server_);
  // A held request blocks its worker for as long as the hold lasts, so the pool needs threads to
  // spare for the requests that go on meanwhile.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One handler takes each path, and route() does the parsing. httplib also sends HEAD requests to
  // the Get handlers.
  auto route = [this](const httplib::Request& req, httplib::Response& res) { this->route(req, res); };
  server_.Get(".*", route);
  server_.Delete(".*", route);
  server_.Put(".*", route);
  server_.Post(".*", route);
  // Binding comes before the thread starts, so that port_ is set by the time anyone can ask for
  // url().
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

ModelRegistry::~ModelRegistry() {
  // Held requests must go first: a worker still waiting in wait_if_held() would keep the listening
  // thread from ending, and join() would not return.
  release();
  server_.stop();
  thread_.join();
}

// Works from the inside out: the config's digest goes into the manifest, and the manifest's digest
// is the image's. Equal arguments give equal bytes and so the same digest. Pushing other content
// to a tag in use moves the tag and leaves the old manifest stored without it.
std::string ModelRegistry::push(const std::string& repo, const std::string& tag,
                                const std::string& created) {
  // Each image is its own: its config names its repository and tag.
  json config = {{"architecture", "amd64"}, {"os", "linux"}, {"comment", repo + ":" + tag}};
  if (!created.empty()) config["created"] = created;
  std::string config_bytes = config.dump();
  std::string config_digest = regops::sha256_digest(config_bytes);
  json manifest = {{"schemaVersion", 2},
                   {"mediaType", kImageType},
                   {"config",
                    {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                     {"digest", config_digest},
                     {"size", config_bytes.size()}}},
                   {"layers", json::array()}};
  // The digest covers exactly these bytes, so the string itself is stored and served, and is not
  // built again from JSON.
  std::string body = manifest.dump();
  std::string digest = regops::sha256_digest(body);
  std::lock_guard<std::mutex> lock(mutex_);
  // Blobs are keyed by digest alone and shared by all repositories.
  blobs_[config_digest] = config_bytes;
  // The braces give only type and body; the subject is then worked out from the body by the
  // member's default initializer.
  repos_[repo].manifests[digest] = {kImageType, body};
  repos_[repo].tags[tag] = digest;
  return digest;
}

std::string ModelRegistry::put(const std::string& repo, const std::string& reference,
                               const std::string& media_type, const std::string& body) {
  std::string digest = regops::sha256_digest(body);
  std::lock_guard<std::mutex> lock(mutex_);
  repos_[repo].manifests[digest] = {media_type, body};
  // A digest as reference must not become a tag, or the listing would show it as one.
  if (!reference.empty() && !is_digest(reference)) repos_[repo].tags[reference] = digest;
  return digest;
}

// Nothing in the bodies depends on the repository or tag, so a second call for the same repository
// yields the same three digests and only adds a tag.
ModelRegistry::List ModelRegistry::push_list(const std::string& repo, const std::string& tag) {
  const std::string image = "application/vnd.oci.image.manifest.v1+json";
  List list;
  // The platform images are stored before the index that names them, so a request arriving in
  // between does not find an index without its images. put() locks by itself, so mutex_ must not
  // be held here.
  list.amd64 = put(repo, "", image, R"({"schemaVersion":2,"arch":"amd64"})");
  list.arm64 = put(repo, "", image, R"({"schemaVersion":2,"arch":"arm64"})");
  json manifests = json::array();
  for (const auto& [digest, arch] : {std::pair(list.amd64, "amd64"), std::pair(list.arm64, "arm64")}) {
    manifests.push_back({{"digest", digest}, {"mediaType", image}, {"size", 1},
                         {"platform", {{"os", "linux"}, {"architecture", arch}}}});
  }
  json index = {{"schemaVersion", 2},
                {"mediaType", "application/vnd.oci.image.index.v1+json"},
                {"manifests", manifests}};
  list.digest = put(repo, tag, "application/vnd.oci.image.index.v1+json", index.dump());
  return list;
}

// The subject is not looked up, so an artifact can refer to a manifest that is not stored.
// Repeating a call with the same note gives the same digest and still one entry.
std::string ModelRegistry::attach(const std::string& repo, const std::string& subject,
                                  const std::string& type, const std::string& note) {
  const std::string image = "application/vnd.oci.image.manifest.v1+json";
  json body = {{"schemaVersion", 2},
               {"mediaType", image},
               {"artifactType", type},
               {"config",
                {{"mediaType", "application/vnd.oci.empty.v1+json"},
                 {"size", 2},
                 {"digest", regops::sha256_digest("{}")}}},
               {"layers", json::array()},
               {"annotations", {{"note", note}}},
               {"subject", {{"digest", subject}, {"size", 1}}}};
  return put(repo, "", image, body.dump());
}

void ModelRegistry::set_referrers_api(bool yes, size_t page_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  referrers_api_ = yes;
  referrers_page_ = page_size;
}

// Parses with exceptions off: a body that is not JSON gives a discarded value, which is no object,
// and so has the empty subject. Such a body can therefore still be stored as a manifest.
std::string ModelRegistry::subject_of(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("subject") || !parsed["subject"].is_object()) return "";
  return parsed["subject"].value("digest", "");
}

// Called with the lock held.
void ModelRegistry::serve_referrers(const Repo& repo, const std::string& subject,
                                    const httplib::Request& req, httplib::Response& res) {
  if (!referrers_api_) return refuse(res, 404, "UNSUPPORTED");
  json manifests = json::array();
  for (const auto& [digest, m] : repo.manifests) {
    // Compares the subject kept at storing time, so only matching bodies are parsed. The map runs
    // in digest order, which keeps the order the same from page to page.
    if (m.subject != subject) continue;
    json body = json::parse(m.body, nullptr, false);
    json entry = {{"mediaType", m.type}, {"digest", digest}, {"size", m.body.size()}};
    if (body.contains("artifactType")) entry["artifactType"] = body["artifactType"];
    manifests.push_back(entry);
  }
  // With five matches and a page size of 2, the first reply holds entries 0 and 1 and links to
  // start=2, the next links to start=4, and the last holds entry 4 with no link.
  if (referrers_page_ > 0) {
    size_t start = req.has_param("start") ? std::stoul(req.get_param_value("start")) : 0;
    size_t end = std::min(manifests.size(), start + referrers_page_);
    if (end < manifests.size()) {
      res.set_header("Link", fmt::format("<{}?start={}>; rel=\"next\"", req.path, end));
    }
    // A start beyond the end is cut back to the size, which gives an empty page instead of an
    // iterator outside the array.
    manifests = json(manifests.begin() + std::min(start, manifests.size()), manifests.begin() + end);
  }
  res.set_content(json{{"schemaVersion", 2},
                       {"mediaType", "application/vnd.oci.image.index.v1+json"},
                       {"manifests", manifests}}
                      .dump(),
                  "application/vnd.oci.image.index.v1+json");
}

// The digest is not checked, so a tag may name a manifest that is not stored; fetching it then
// gives 404 MANIFEST_UNKNOWN.
void ModelRegistry::tag(const std::string& repo, const std::string& tag,
                        const std::string& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  repos_[repo].tags[tag] = digest;
}

std::vector<std::string> ModelRegistry::tags(const std::string& repo) {
  std::vector<std::string> out;
  // tag_digests() takes the lock and returns a copy, so this loop runs without it.
  for (const auto& [tag, digest] : tag_digests(repo)) out.push_back(tag);
  return out;
}

std::map<std::string, std::string> ModelRegistry::tag_digests(const std::string& repo) {
  std::lock_guard<std::mutex> lock(mutex_);
  return repos_[repo].tags;
}

// Looks up by digest only; a tag name finds nothing here.
std::string ModelRegistry::manifest(const std::string& repo, const std::string& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto m = repos_[repo].manifests.find(digest);
  return m == repos_[repo].manifests.end() ? "" : m->second.body;
}

void ModelRegistry::remove(const std::string& repo, const std::string& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  repos_[repo].manifests.erase(digest);
  // Without this, tags would go on naming a manifest that is gone. Blobs stay.
  std::erase_if(repos_[repo].tags, [&](const auto& t) { return t.second == digest; });
}

std::vector<std::string> ModelRegistry::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ModelRegistry::hold(Match which) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = std::move(which);
}

// Counts the requests waiting now, so those that began to wait before this call count too. Returns
// false when the time runs out first.
bool ModelRegistry::wait_held(size_t count, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
}

void ModelRegistry::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = nullptr;
  }
  // Wakes all, since several requests, and perhaps a wait_held(), sleep on the same variable.
  changed_.notify_all();
}

void ModelRegistry::set_answer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

void ModelRegistry::set_tag_deletes(bool yes) {
  std::lock_guard<std::mutex> lock(mutex_);
  tag_deletes_ = yes;
}

// Call it without mutex_ held. The match function runs under the lock, so it must not call methods
// of this registry that take it.
void ModelRegistry::wait_if_held(const httplib::Request& req) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!held_ || !held_(req)) return;
  ++waiting_;
  changed_.notify_all();
  // The wait gives up the mutex, so other requests and the test go on. It ends only when no match
  // is set: replacing one hold by another does not let a request go.
  changed_.wait(lock, [&] { return !held_; });
  --waiting_;
}

void ModelRegistry::route(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before anything else, so a request that is held or that the test answers shows up
    // too.
    requests_.push_back(req.method + " " + req.path);
  }
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is called without the lock, so the answer function may call the registry's own
    // methods. State it captures by value starts afresh with each request; a counter has to be
    // captured by reference.
    answer = answer_;
  }
  if (answer && answer(req, res)) {
    wait_if_held(req);
    return;
  }
  if (req.path == "/v2/_catalog") {
    json names = json::array();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The names are gathered before the wait, so a held catalog reply shows the repositories as
      // they were when the request came.
      for (const auto& [name, repo] : repos_) names.push_back(name);
    }
    wait_if_held(req);
    res.set_content(json{{"repositories", names}}.dump(), "application/json");
    return;
  }
  for (const char* kind : {"/tags/list", "/manifests/", "/blobs/", "/referrers/"}) {
    // The search starts after "/v2/". "/v2/team/app/manifests/1.0" is found at 12, which gives the
    // name "team/app" and the rest "1.0".
    size_t at = req.path.find(kind, 4);
    if (at == std::string::npos) continue;
    std::string name = req.path.substr(4, at - 4);
    std::string rest = req.path.substr(at + std::string(kind).size());
    // Waits before the lookup, unlike the catalog: a held DELETE changes nothing until release,
    // and a held GET answers from the state at that time.
    wait_if_held(req);
    // serve_blob() locks for itself, so it has to be called before the lock below is taken.
    if (std::string(kind) == "/blobs/") return serve_blob(name, rest, req, res);
    std::lock_guard<std::mutex> lock(mutex_);
    auto repo = repos_.find(name);
    if (repo == repos_.end()) return refuse(res, 404, "NAME_UNKNOWN");
    if (std::string(kind) == "/referrers/") return serve_referrers(repo->second, rest, req, res);
    if (std::string(kind) == "/tags/list") {
      json tags = json::array();
      for (const auto& [tag, digest] : repo->second.tags) tags.push_back(tag);
      res.set_content(json{{"name", name}, {"tags", tags}}.dump(), "application/json");
      return;
    }
    return serve_manifest(repo->second, rest, req, res);
  }
  refuse(res, 404, "UNSUPPORTED");
}

// Called with the lock held.
void ModelRegistry::serve_manifest(Repo& repo, const std::string& reference,
                                   const httplib::Request& req, httplib::Response& res) {
  if (req.method == "PUT") {
    std::string digest = regops::sha256_digest(req.body);
    repo.manifests[digest] = {req.get_header_value("Content-Type"), req.body};
    if (!is_digest(reference)) repo.tags[reference] = digest;
    res.status = 201;
    res.set_header("Docker-Content-Digest", digest);
    return;
  }
  if (req.method == "DELETE") {
    // Deleting a tag drops that name alone; the manifest and its other tags stay. Deleting by
    // digest, below, drops the manifest and the tags on it.
    if (!is_digest(reference)) {
      if (!tag_deletes_) return refuse(res, 400, "DIGEST_INVALID");
      if (!repo.tags.erase(reference)) return refuse(res, 404, "MANIFEST_UNKNOWN");
      res.status = 202;
      return;
    }
    if (!repo.manifests.erase(reference)) return refuse(res, 404, "MANIFEST_UNKNOWN");
    std::erase_if(repo.tags, [&](const auto& t) { return t.second == reference; });
    res.status = 202;
    return;
  }
  std::string digest = reference;
  if (!is_digest(reference)) {
    auto t = repo.tags.find(reference);
    if (t == repo.tags.end()) return refuse(res, 404, "MANIFEST_UNKNOWN");
    digest = t->second;
  }
  auto m = repo.manifests.find(digest);
  if (m == repo.manifests.end()) return refuse(res, 404, "MANIFEST_UNKNOWN");
  // Tells a client that asked by tag which digest the tag named.
  res.set_header("Docker-Content-Digest", digest);
  res.set_content(m->second.body, m->second.type);
}

void ModelRegistry::serve_blob(const std::string& name, const std::string& rest,
                               const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (req.method == "POST" && rest == "uploads/") {
    res.status = 202;
    // The number makes each upload location new: u1, then u2. No session is stored, and the PUT is
    // judged by its digest alone.
    res.set_header("Location", fmt::format("/v2/{}/blobs/uploads/u{}", name, ++uploads_));
    return;
  }
  if (req.method == "PUT" && rest.starts_with("uploads/")) {
    std::string digest = req.get_param_value("digest");
    // The whole blob comes in this one body, and is kept only if its bytes hash to the digest in
    // the query.
    if (regops::sha256_digest(req.body) != digest) return refuse(res, 400, "DIGEST_INVALID");
    blobs_[digest] = req.body;
    res.status = 201;
    return;
  }
  auto b = blobs_.find(rest);
  if (b == blobs_.end()) return refuse(res, 404, "BLOB_UNKNOWN");
  res.set_content(b->second, "application/octet-stream");
}

}  // namespace regops_test
