#include "registry/deletion_loop.h"

#include <fmt/core.h>

#include <map>
#include <set>
#include <stdexcept>

#include "common/logging.h"
#include "common/output.h"

namespace regops {
namespace {

// The body as received, made safe for the terminal and kept to one line.
std::string printable_body(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return escape_control(body);
}

// HEADs every tag planned for deletion; a 200 without Docker-Content-Digest
// is asked again with GET, so that its bytes can be hashed.
std::vector<std::optional<TagLookup>> look_again(const Registry& registry,
                                                 const DeletionPlan& plan) {
  std::vector<size_t> asked;
  std::vector<std::string> urls;
  for (size_t i = 0; i < plan.deletions.size(); ++i) {
    if (plan.deletions[i].fate != Fate::kDelete) continue;
    asked.push_back(i);
    urls.push_back(manifest_url(registry, plan.repo, plan.deletions[i].tag));
  }
  std::vector<Transferred> heads =
      *send_many_to_registry(registry, "HEAD", urls, {kManifestAccept});
  std::vector<size_t> unhashed;
  for (size_t k = 0; k < heads.size(); ++k) {
    const Transferred& t = heads[k];
    if (t.error.empty() && t.response.status == 200 && !t.response.header("docker-content-digest"))
      unhashed.push_back(k);
  }
  if (!unhashed.empty()) {
    std::vector<std::string> get_urls;
    for (size_t k : unhashed) get_urls.push_back(urls[k]);
    std::vector<Transferred> gets =
        *send_many_to_registry(registry, "GET", get_urls, {kManifestAccept});
    for (size_t j = 0; j < unhashed.size(); ++j) heads[unhashed[j]] = std::move(gets[j]);
  }
  std::vector<std::optional<TagLookup>> now(plan.deletions.size());
  for (size_t k = 0; k < asked.size(); ++k) now[asked[k]] = lookup_of(heads[k]);
  return now;
}

bool was_deleted(const std::map<std::string, Transferred>& replies, const std::string& digest) {
  auto it = replies.find(digest);
  return it != replies.end() && it->second.error.empty() && it->second.response.status == 202;
}

void send_deletes(const Registry& registry, const std::string& repo,
                  const std::vector<std::string>& digests,
                  std::map<std::string, Transferred>& replies) {
  std::vector<std::string> urls;
  for (const std::string& d : digests) urls.push_back(manifest_url(registry, repo, d));
  std::vector<Transferred> sent = *send_many_to_registry(registry, "DELETE", urls, {});
  for (size_t i = 0; i < digests.size(); ++i) replies[digests[i]] = std::move(sent[i]);
}

// One DELETE per image, however many chosen tags are on it; then the
// platform images of the indexes that went, a level at a time, so that none
// goes while an index that lists it stays; then the signatures of what went.
std::map<std::string, Transferred> delete_images(const Registry& registry,
                                                 const DeletionPlan& plan) {
  std::map<std::string, Transferred> replies;
  std::vector<std::string> wave;
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kDelete && replies.try_emplace(*d.lookup.digest).second) {
      wave.push_back(*d.lookup.digest);
    }
  }
  send_deletes(registry, plan.repo, wave, replies);
  for (bool more = true; more;) {
    wave.clear();
    for (const PlannedDeletion& d : plan.deletions) {
      for (const PartOfImage& p : d.parts) {
        if (!replies.count(p.digest) && was_deleted(replies, p.parent)) wave.push_back(p.digest);
      }
    }
    for (const std::string& digest : wave) replies.try_emplace(digest);
    send_deletes(registry, plan.repo, wave, replies);
    more = !wave.empty();
  }
  wave.clear();
  for (const PlannedDeletion& d : plan.deletions) {
    for (const SignatureTag& sig : d.signatures) {
      if (was_deleted(replies, sig.of) && replies.try_emplace(sig.digest).second) {
        wave.push_back(sig.digest);
      }
    }
  }
  send_deletes(registry, plan.repo, wave, replies);
  return replies;
}

struct Printer {
  const Registry& registry;
  const DeletionPlan& plan;
  std::map<std::string, Transferred>& replies;
  std::set<std::string> logged;  // digests whose DELETE lines are out
  std::string first_error;       // a DELETE that got no reply
  bool finished = true;
  bool any_deleted = false;

  // The lines of the tag's lookup, as the loop would log them one by one.
  void lookup_lines(const PlannedDeletion& d) {
    LOG_DEBUG("Fetching manifest for {}:{}", plan.repo, d.tag);
    LOG_DEBUG("Manifest URL: {}", manifest_url(registry, plan.repo, d.tag));
    if (d.lookup.status != 200) return;
    // As the registry sent it; a digest hashed from the bytes where it sent none.
    std::string shown = !d.lookup.received.empty() ? d.lookup.received
                        : d.lookup.digest          ? *d.lookup.digest
                                                   : std::string("None");
    LOG_DEBUG("Digest for {}:{} is {}", plan.repo, d.tag, shown);
  }

  // The lines of one DELETE: `what` names it ("repo:tag" or "repo@digest"),
  // `why` follows a success (the platform a part was for).
  void outcome(const std::string& digest, const std::string& what, const std::string& why) {
    const Transferred& t = replies.at(digest);
    std::string body = printable_body(t.response.body);
    if (logged.insert(digest).second) {
      LOG_DEBUG("Deleting manifest at {}", manifest_url(registry, plan.repo, digest));
      if (t.error.empty()) LOG_DEBUG("Delete response: {} {}", t.response.status, body);
    }
    if (!t.error.empty()) {
      say("Failed to delete {}: {}", what, t.error);
      if (first_error.empty()) first_error = t.error;
      finished = false;
    } else if (t.response.status == 202) {
      say("Successfully deleted {}{}", what, why);
      any_deleted = true;
    } else {
      say("Failed to delete {}: {} {}", what, t.response.status, body);
      finished = false;
    }
  }

  void deletion_lines(const PlannedDeletion& d) {
    outcome(*d.lookup.digest, fmt::format("{}:{}", plan.repo, d.tag), "");
    for (const PartOfImage& p : d.parts) {
      if (!replies.count(p.digest)) continue;  // its index stayed
      outcome(p.digest, fmt::format("{}@{}", plan.repo, p.digest),
              fmt::format(" ({} of {})", p.platform, d.tag));
    }
    for (const SignatureTag& sig : d.signatures) {
      if (replies.count(sig.digest)) outcome(sig.digest, plan.repo + ":" + sig.tag, "");
    }
  }
};

}  // namespace

bool delete_image_tag(const Registry& registry, DeletionPlan& plan) {
  recheck(plan, look_again(registry, plan));
  std::map<std::string, Transferred> replies = delete_images(registry, plan);
  Printer out{registry, plan, replies, {}, {}, true, false};
  auto space_note = [&] {
    if (!out.any_deleted) return;
    say("The registry frees the space at its next garbage collection (registry "
        "garbage-collect, without --delete-untagged on distribution 2.x)");
  };
  try {
    for (const PlannedDeletion& d : plan.deletions) {
      if (d.fate == Fate::kNotReached) break;
      if (d.fate == Fate::kDelete || d.fate == Fate::kSkipped || d.fate == Fate::kEndsHere) {
        out.lookup_lines(d);
      }
      if (d.fate == Fate::kDelete) {
        out.deletion_lines(d);
      } else {
        if (d.fate == Fate::kSkipped || d.fate == Fate::kEndsHere) out.finished = false;
        report_kept_or_stopped(plan, d);
      }
    }
  } catch (...) {
    space_note();
    throw;
  }
  space_note();
  // A DELETE that got no reply stops the run as it would have one at a time,
  // once every tag's outcome is on the screen.
  if (!out.first_error.empty()) throw std::runtime_error(out.first_error);
  return out.finished;
}

}  // namespace regops
