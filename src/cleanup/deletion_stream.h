// The DELETEs of one repository's plan as one stream, for the deletion loop
// alone: what each request is for and when it may go (deletion_stream.cc:
// each image by digest, and as soon as an index's DELETE is answered the
// platform images it takes, then the signatures and referrers of what went;
// a lookup after every doubtful answer), the replies and what the registry
// deleted, the record a second signal writes, and each chosen tag's lines,
// reported as soon as its work and every earlier tag's is settled
// (deletion_loop.cc, beside the loop itself).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/deletion_plan.h"
#include "cleanup/outcome.h"
#include "cleanup/untagging.h"
#include "net/http.h"
#include "registry/registry_client.h"

namespace regops {

inline bool is_deleted(const Transferred& t) {
  return t.error.empty() && t.response.status == 202;
}

// The error of a DELETE not sent: the user was seen to lack the right.
inline constexpr const char* kNotSentNoRight = "not sent: the user may not delete here";
inline constexpr const char* kNotSentNoDeletes = "not sent: the registry deletes no manifest";

// A chosen tag removed without an image: untagged, or dangling.
inline bool alone(Fate f) { return f == Fate::kUntag || f == Fate::kDangling; }

// Work for earlier chosen tags goes out first.
struct Deletions {
  struct Job {
    std::string digest;  // what is deleted; empty for a request of an untag
    size_t owner;        // the chosen tag it is done for
    std::optional<HttpRequest> untag = std::nullopt;
    bool follow_up = false;  // sent once what it goes with was deleted
    bool verify = false;     // a lookup of a digest whose DELETE answered 5xx
    std::string method = "DELETE";  // what it sends, kept once the request is sent
  };
  Deletions(const Registry& r, const DeletionPlan& p) : registry(r), plan(p), untags(r, p.repo) {}

  const Registry& registry;
  const DeletionPlan& plan;
  Untagging untags;
  std::vector<Job> jobs;
  std::set<std::pair<size_t, size_t>> ready;  // (owner, job)
  std::vector<size_t> sent;                   // job of each request, in sending order
  std::map<std::string, Transferred> replies;  // by digest
  std::set<std::string> went;  // digests the registry deleted
  std::map<std::string, Transferred> doubtful;  // 5xx answers awaiting their lookup
  // Digests whose DELETE had no answer, nor the lookup after it: they may
  // have gone.
  std::set<std::string> unknown;
  // What the registry said beside a deletion it carried out ("reported:
  // …", "answered 500: …"), by digest.
  std::map<std::string, std::string> notes;
  std::set<std::string> queued;
  // What may go once a digest's DELETE is answered: (digest, chosen tag).
  std::multimap<std::string, std::pair<std::string, size_t>> follow_ups;
  std::set<std::string> deleted_tags;
  size_t next_to_report = 0, reported = 0;
  size_t planned = 0;           // chosen tags to remove
  size_t reported_removed = 0;  // of those, reported as gone
  std::string first_error;  // a DELETE that got no reply
  bool no_right = false;    // a DELETE showed the user may not delete here
  bool said_no_right = false;
  // An untagging plan on a registry with deletes turned off changes nothing:
  // said once, how the registry said it.
  std::string no_deletes;
  bool said_no_deletes = false;
  bool finished = true;
  bool any_deleted = false;  // by digest: the registry has space to free
  std::set<size_t> in_flight;  // jobs sent and not answered
  size_t last_owner = 0;       // the last chosen tag any request was sent for

  bool gone(const std::string& digest) const { return went.count(digest) > 0; }

  bool is_in_flight(const std::string& digest) const;

  // Whether a digest's DELETE may have gone without our knowing yet: sent
  // and unanswered, answered doubtfully, or its lookup unanswered.
  bool may_have_gone(const std::string& digest) const;

  bool untag_in_flight(size_t owner) const;

  // What a second signal writes, since it waits for nothing: each tag not yet
  // reported that went, and each whose DELETE or PUT is still unanswered.
  void update_last_words();

  void queue(const std::string& digest, size_t owner, bool follow_up = false);

  // A DELETE answered 5xx may have been carried out halfway (distribution
  // removes the manifest before it untags it): a lookup of the digest tells.
  void queue_verify(const std::string& digest, size_t owner);

  // distribution walks a repository's tags while it deletes a manifest, and
  // a tag link that a PUT is writing meanwhile breaks the walk: no PUT goes
  // while a DELETE is unanswered, and no DELETE while a PUT is.
  bool must_wait(const Job& job) const;

  void queue_untag(HttpRequest request, size_t owner);

  void start();

  std::optional<HttpRequest> next();

  // Once the registry has said the user may not delete here, no other
  // DELETE of the repository is sent only to be refused the same way.
  void drop_what_cannot_go();

  void done(size_t id, Transferred reply);

  // An answer that does not say whether the DELETE was carried out: a 5xx
  // (distribution untags after it deletes), a 404 where the check had just
  // found the manifest (the request went again after a dropped connection),
  // or no answer at all (the connection dropped, the reply timed out).
  static bool is_doubtful(const Job& job, const Transferred& reply);

  // Why a DELETE may have gone, when the lookup after its doubtful answer
  // had no answer either; kNoReplyInterrupted where the run's stop is why.
  static std::string unknown_after(const Transferred& first, const Transferred& lookup);

  // The lookup after a doubtful answer: a 404 says the manifest went.
  void verified(const Job& job, Transferred lookup);

  void settle_digest(const Job& job, Transferred reply, bool deleted);

  bool pending(const std::string& digest) const;

  // Whether every request for the tag has its reply; no more can then be
  // queued for it, since follow-ups are queued as their replies come.
  bool settled(const PlannedDeletion& d) const;

  // Reports the chosen tags whose outcome is known, in order; at the end
  // (`last`), every tag that has one, passing over those that got none.
  void report_ready(bool last);

  void report_tag(const PlannedDeletion& d);

  void report_untag(const PlannedDeletion& d);

  // The lines of the tag's lookup, as the loop would log them one by one.
  void lookup_lines(const PlannedDeletion& d);

  // A registry that deletes nothing is said once for the repository; every
  // other chosen tag is one it did not reach.
  void said_once_no_deletes(Outcome& o);

  // A refusal the operator can act on, said in words.
  void in_words(Outcome& o, const HttpResponse& reply);

  // Reports one DELETE: the outcome as given when the registry deleted it,
  // else its failure. True when it was deleted.
  bool outcome(Outcome o);
};

}  // namespace regops
