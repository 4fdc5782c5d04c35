// An in-memory registry in the test process, plain http on loopback, for the
// faults a real registry cannot be made to show on cue. It keeps what
// distribution keeps (repositories, tags, manifests and blobs) and answers as
// it does: listings, manifests by tag or digest, DELETE by digest (a tag
// DELETE is refused with 400 unless told), manifest PUTs and blob uploads.
// A test may answer any request itself, and may hold the replies of the
// requests it names until it lets them go, so that a signal arrives while a
// request of one phase waits, and nothing is left to timing.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace regops_test {

class ModelRegistry {
 public:
  using Match = std::function<bool(const httplib::Request&)>;
  // Answers a request itself when it returns true.
  using Answer = std::function<bool(const httplib::Request&, httplib::Response&)>;

  ModelRegistry();
  ~ModelRegistry();
  ModelRegistry(const ModelRegistry&) = delete;
  ModelRegistry& operator=(const ModelRegistry&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Seeds an image of its own (its config holds `created` when given) at the
  // tag; returns its digest.
  std::string push(const std::string& repo, const std::string& tag,
                   const std::string& created = "");
  // Stores a manifest as a PUT would (at a tag, or by its digest when the
  // reference is empty or a digest); returns
  // its digest.
  std::string put(const std::string& repo, const std::string& reference,
                  const std::string& media_type, const std::string& body);
  // Seeds an OCI image index at `tag` over two platform images stored by
  // their digests alone, linux/amd64 and linux/arm64, as a multi-platform
  // push leaves them.
  struct List {
    std::string digest, amd64, arm64;
  };
  List push_list(const std::string& repo, const std::string& tag);
  // Stores an OCI 1.1 artifact of `type` (an SBOM, a signature bundle) whose
  // subject is `subject`, by its digest alone, as a client attaches it;
  // `note` makes each its own. Returns its digest.
  std::string attach(const std::string& repo, const std::string& subject,
                     const std::string& type, const std::string& note = "");
  // Answers GET /v2/<name>/referrers/<digest> with the index of the
  // manifests whose subject is that digest, as OCI 1.1 registries do;
  // otherwise 404, as distribution 2.x does.
  // With `page_size`, each answer holds that many and links to the next page.
  void set_referrers_api(bool yes, size_t page_size = 0);
  // Points another tag at a digest.
  void tag(const std::string& repo, const std::string& tag, const std::string& digest);
  // The tags of a repository, sorted; and the digest each names.
  std::vector<std::string> tags(const std::string& repo);
  std::map<std::string, std::string> tag_digests(const std::string& repo);
  // The bytes of a manifest it holds, or "" when it holds none.
  std::string manifest(const std::string& repo, const std::string& digest);
  // Forgets a manifest and every tag on it, as a registry's own cascade does.
  void remove(const std::string& repo, const std::string& digest);
  // "METHOD path" of every request, in the order they came.
  std::vector<std::string> requests();

  // From now on, the replies of requests that `which` matches wait until
  // release(); wait_held() returns once that many are waiting.
  void hold(Match which);
  bool wait_held(size_t count, std::chrono::seconds timeout);
  void release();

  void set_answer(Answer answer);
  void set_tag_deletes(bool yes);

 private:
  struct Manifest {
    std::string type;
    std::string body;
    std::string subject = subject_of(body);  // the digest its OCI 1.1 subject names
  };
  static std::string subject_of(const std::string& body);
  struct Repo {
    std::map<std::string, std::string> tags;  // tag -> digest
    std::map<std::string, Manifest> manifests;
  };
  void route(const httplib::Request& req, httplib::Response& res);
  void wait_if_held(const httplib::Request& req);
  void serve_manifest(Repo& repo, const std::string& reference, const httplib::Request& req,
                      httplib::Response& res);
  void serve_referrers(const Repo& repo, const std::string& subject, const httplib::Request& req,
                       httplib::Response& res);
  void serve_blob(const std::string& name, const std::string& rest,
                  const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> blobs_;
  std::vector<std::string> requests_;
  Match held_;
  size_t waiting_ = 0;
  Answer answer_;
  bool tag_deletes_ = false;
  bool referrers_api_ = false;
  size_t referrers_page_ = 0;
  int uploads_ = 0;
};

}  // namespace regops_test
