// Removing the chosen tags alone, as the deletion loop does it for a plan
// that untags: the way the registry takes (learned from its first answer to
// a tag DELETE, for the whole run), the placeholder's config put into the
// repository once, each tag's requests (one DELETE, or the placeholder's PUT
// and then its DELETE by digest), and what each tag's outcome is.
#pragma once

#include <map>
#include <optional>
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
  // the placeholder's way, puts the empty config into the repository. A
  // refusal there settles every tag with it.
  void prepare(const std::vector<std::string>& tags);

  // The first request for the tag; nullopt when it is settled already.
  std::optional<HttpRequest> first(const std::string& tag);
  // Takes the reply to the tag's last request; returns the next one, if any.
  std::optional<HttpRequest> answered(const std::string& tag, Transferred reply);

  bool settled(const std::string& tag) const;
  bool untagged(const std::string& tag) const;

  // After an interruption: deletes the placeholders whose PUT went but whose
  // DELETE did not answer, so that no tag is left naming one.
  void finish_placeholders();

  // The tag's outcome, from `base` (repository, tag, digest, time).
  Outcome outcome(Outcome base) const;

 private:
  enum class Step { kStart, kTagDelete, kPut, kPlaceholderDelete, kDone };
  struct State {
    Step step = Step::kStart;
    Placeholder placeholder;
    bool ok = false;
    Reason why = Reason::kUntag;  // of a failure: kUntag, or kNoPush
    std::string failure;
  };

  static bool is_success(const Transferred& reply, long status);
  HttpRequest request_for(const std::string& tag, State& s);
  void settle(State& s, const Transferred& reply, bool ok, Reason why = Reason::kUntag,
              const std::string& note = "");
  void fail_all(const std::vector<std::string>& tags, const HttpResponse& refusal);

  const Registry& registry_;
  std::string repo_;
  std::map<std::string, State> states_;
};

}  // namespace regops
