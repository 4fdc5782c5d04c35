// Removing the chosen tags alone, as the deletion loop does it for a plan
// that untags: the way the registry takes (learned from its first answer to
// a tag DELETE, for the whole run), the placeholder's config put into the
// repository once, and each tag's requests: one DELETE; or, where the
// registry deletes by digest only, the manifest the tag names read, the
// placeholder PUT at the tag and deleted by its digest, and the manifest put
// back at the tag when that DELETE fails, so that no tag is left naming a
// placeholder. Before the first placeholder goes to a tag, one pushed by
// digest alone must be deleted, or no tag is touched.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cleanup/outcome.h"
#include "registry/untag.h"

namespace regops {

class Untagging {
 public:
  Untagging(const Registry& registry, const std::string& repo)
      : registry_(registry), repo_(repo) {}

  // Before the stream, with the tags to untag in order: asks the registry
  // to delete tags one at a time until its answer shows the way, then, on
  // the placeholder's way, puts the empty config into the repository and
  // proves that a placeholder can be deleted. A refusal there settles every
  // tag with it.
  // A dangling tag (`dangling`: it names no manifest) has nothing to read
  // or put back: on the placeholder's way it goes straight to the PUT.
  void prepare(const std::vector<std::string>& tags, const std::set<std::string>& dangling = {});

  // The first request for the tag; nullopt when it is settled already.
  std::optional<HttpRequest> first(const std::string& tag);
  // Takes the reply to the tag's last request; returns the next one, if any.
  std::optional<HttpRequest> answered(const std::string& tag, Transferred reply);

  bool settled(const std::string& tag) const;
  bool untagged(const std::string& tag) const;
  // The tag may name its placeholder now: its PUT was answered (or went
  // unanswered), and neither the placeholder's DELETE nor the manifest put
  // back has been answered yet.
  bool on_placeholder(const std::string& tag) const;

  // After an interruption: every tag whose placeholder PUT went has its
  // placeholder deleted, or its manifest put back, one request at a time.
  void finish_placeholders();

  // The tag's outcome, from `base` (repository, tag, digest, time).
  Outcome outcome(Outcome base) const;
  // How the registry said it deletes nothing ("405 UNSUPPORTED"), once it has.
  const std::string& no_delete_words() const { return no_delete_words_; }

 private:
  enum class Step { kStart, kTagDelete, kRead, kPut, kPlaceholderDelete, kRestore, kDone };
  struct State {
    Step step = Step::kStart;
    Placeholder placeholder;
    HttpResponse manifest;  // as the tag named it before it was moved
    Transferred failure_reply;  // the placeholder DELETE's, while the manifest goes back
    bool ok = false;
    bool dangling = false;
    Reason why = Reason::kUntag;  // of a failure: kUntag, kNoPush or kNoDelete
    std::string failure;
    std::string left_on;  // the placeholder the tag names, when nothing put it back
  };

  static bool is_success(const Transferred& reply, long status);
  HttpRequest request_for(const std::string& tag, State& s);
  std::optional<HttpRequest> after_put(State& s, const Transferred& reply);
  std::optional<HttpRequest> after_delete(const std::string& tag, State& s,
                                          const Transferred& reply);
  void settle(State& s, const Transferred& reply, bool ok, Reason why = Reason::kUntag,
              const std::string& note = "");
  void fail_all(const std::vector<std::string>& tags, const Transferred& refusal, Reason why,
                const std::string& note = "");
  std::string no_delete_words_;
  void take_placeholder_way(const std::vector<std::string>& waiting);
  struct Refusal {
    Transferred reply;
    bool push;  // the placeholder's PUT, not its DELETE
  };
  std::optional<Refusal> prove_placeholders();

  const Registry& registry_;
  std::string repo_;
  std::map<std::string, State> states_;
};

}  // namespace regops
