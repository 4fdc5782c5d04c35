#include "cleanup/referrers.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "cleanup/outcome.h"
#include "common/interrupt.h"
#include "common/logging.h"
#include "term/output.h"
#include "registry/pagination.h"

namespace regops {
namespace {

constexpr const char* kIndexAccept = "Accept: application/vnd.oci.image.index.v1+json";

// The subject whose referrers the tag "sha256-{hex}" keeps, on a registry
// without the referrers API; with a suffix (".sig", ".att") it is a signature
// tag of cosign's own scheme instead.
std::optional<std::string> fallback_subject(std::string_view tag) {
  if (tag.size() != 7 + 64) return std::nullopt;
  return signed_digest(tag);
}

std::string artifact_type_of(const ChildImage& c) {
  if (!c.artifact_type.empty()) return c.artifact_type;
  if (!c.media_type.empty()) return c.media_type;
  return "referrer";
}

// What stays, and so holds its referrers, while the plan is decided.
struct Holders {
  // Deleted by digest: what the plan takes so far (a view, not a copy: it may
  // hold 100,000 manifests), and the signature tags' manifests.
  const std::set<std::string_view>& gone;
  std::set<std::string_view> signatures;
  std::set<std::string_view> held;  // named by a tag that stays
  std::map<std::string_view, std::vector<std::string_view>> listed_by;  // entry -> indexes
  std::map<std::string, std::string_view> fallback;                     // subject -> its index

  bool going(std::string_view digest) const {
    return gone.count(digest) || signatures.count(digest);
  }
  // Already going, or held by a staying tag or a staying index.
  bool taken_or_held(std::string_view digest) const {
    if (going(digest) || held.count(digest)) return true;
    auto it = listed_by.find(digest);
    if (it == listed_by.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](std::string_view index) { return !going(index); });
  }
};

Holders holders_of(const DeletionPlan& plan, const std::set<std::string_view>& gone) {
  Holders h{gone, {}, {}, {}, {}};
  for (const PlannedDeletion& d : plan.deletions) {
    for (const SignatureTag& sig : d.details().signatures) h.signatures.insert(sig.digest);
  }
  for (auto [tag, digest] : checked_tags(plan)) {
    if (!h.going(digest)) h.held.insert(digest);
    if (std::optional<std::string> subject = fallback_subject(tag)) h.fallback.emplace(*subject, digest);
  }
  for (const auto& [index, children] : plan.graph.children) {
    for (const ChildImage& c : children) h.listed_by[c.digest].push_back(index);
  }
  return h;
}

// A referrers API answer: an OCI index of the referrers, added to `into`.
bool read_answer(const HttpResponse& page, const std::string& subject,
                 std::vector<ChildImage>& into) {
  if (page.status != 200) return false;
  ImageGraph scratch;
  if (!add_index(scratch, subject, page.body)) return false;
  std::vector<ChildImage>& read = scratch.children[subject];
  into.insert(into.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

enum class Answer { kRead, kRefused, kEndless };

// The first page of an answer, and every page its next-page links lead to,
// as far as the bounds a listing has: a page seen twice, too many pages or
// too many referrers is an answer that does not end.
Answer read_answer(const Registry& registry, const Transferred& first, const std::string& subject,
                   std::vector<ChildImage>& into) {
  if (!first.error.empty() || !read_answer(first.response, subject, into)) return Answer::kRefused;
  std::set<std::string> seen;
  std::optional<std::string> link = next_link(first.response.header("link").value_or(""));
  for (int page = 1; link; ++page) {
    std::string url = resolve_next(registry.url, *link);
    if (page >= kMaxListingPages || into.size() > kMaxReferrers || !seen.insert(url).second) {
      return Answer::kEndless;
    }
    HttpResponse next = send_one(registry, bare_request("GET", url, {kIndexAccept}));
    if (!read_answer(next, subject, into)) return Answer::kRefused;
    link = next_link(next.header("link").value_or(""));
  }
  return into.size() > kMaxReferrers ? Answer::kEndless : Answer::kRead;
}

// The manifest the plan deletes whose chain of referrers `digest` is in.
std::string root_of(const DeletionPlan& plan, const std::string& digest) {
  std::map<std::string_view, std::string_view> subject_of;
  for (const PlannedDeletion& d : plan.deletions) {
    for (const Referrer& r : d.details().referrers) subject_of.emplace(r.digest, r.subject);
  }
  std::string_view at = digest;
  for (size_t step = 0; step <= subject_of.size(); ++step) {
    auto up = subject_of.find(at);
    if (up == subject_of.end()) break;
    at = up->second;
  }
  return std::string(at);
}

// GETs each referrer for what it stores and, where it is an index, what it lists.
void read_referrers(const Registry& registry, DeletionPlan& plan,
                    std::span<const std::string> digests) {
  if (digests.empty()) return;
  std::vector<std::string> urls;
  for (const std::string& d : digests) urls.push_back(manifest_url(registry, plan.repo, d));
  auto replies = send_many_to_registry(registry, "GET", urls, {kManifestAccept});
  if (!replies) throw RunInterrupted(interrupted());
  for (size_t i = 0; i < digests.size(); ++i) {
    const Transferred& t = (*replies)[i];
    if (!t.error.empty() || t.response.status != 200) continue;  // its size stays unknown
    add_manifest(plan.sizes, digests[i], t.response.body);
    if (is_index_type(media_type_of(t.response.header("content-type").value_or("")))) {
      add_index(plan.graph, digests[i], t.response.body);
    }
  }
}

// Questions go a batch at a time, so that a plan of 100,000 manifests never
// holds all their answers at once.
constexpr size_t kAskedAtOnce = 1000;

std::span<const std::string> batch_of(const std::vector<std::string>& all, size_t from) {
  return std::span<const std::string>(all).subspan(from, std::min(kAskedAtOnce, all.size() - from));
}

// The manifests the plan deletes whose referrers nobody has asked for yet,
// `most` of them.
std::vector<std::string> not_asked(const DeletionPlan& plan, size_t most) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (std::string_view d : deleted_manifests(plan)) {
    if (out.size() == most) break;
    if (seen.insert(d).second && !plan.referrers_asked.count(std::string(d))) out.emplace_back(d);
  }
  return out;
}

// Tells the turns waiting for the first question what it found.
void answer_first_question(const Registry& registry, ReferrersApi answer) {
  registry.referrers->api = answer;
  registry.referrers->told.wake_all();
}

// Asks the referrers API about `subjects`, keeps each answer in the plan, and
// adds the referrers not read yet to `unread`.
void ask_referrers(const Registry& registry, DeletionPlan& plan,
                   std::span<const std::string> subjects, std::vector<std::string>& unread,
                   std::set<std::string>& unread_set) {
  std::vector<std::string> urls;
  for (const std::string& d : subjects) urls.push_back(referrers_url(registry, plan.repo, d));
  auto replies = send_many_to_registry(registry, "GET", urls, {kIndexAccept});
  if (!replies) throw RunInterrupted(interrupted());
  ReferrersApi& api = registry.referrers->api;
  if (api == ReferrersApi::kAsking) {
    std::vector<ChildImage> unused;
    const Transferred& first = (*replies)[0];
    bool answered = first.error.empty() && read_answer(first.response, subjects[0], unused);
    answer_first_question(registry, answered ? ReferrersApi::kServed : ReferrersApi::kNone);
    LOG_DEBUG("{} the referrers API: the registry answered {}", answered ? "Using" : "Not using",
              first.error.empty() ? std::to_string(first.response.status) : first.error);
  }
  if (api == ReferrersApi::kNone) return;
  for (size_t i = 0; i < subjects.size(); ++i) {
    std::vector<ChildImage>& referrers = plan.referrers_asked[subjects[i]];
    Answer answer = read_answer(registry, (*replies)[i], subjects[i], referrers);
    if (answer != Answer::kRead) referrers.clear();
    if (answer == Answer::kEndless) {
      std::string root = root_of(plan, subjects[i]);
      if (!is_endless(plan, root)) plan.endless_referrers.push_back(root);
      continue;
    }
    if (answer == Answer::kRefused) {
      record(fmt::format("Cannot read the referrers of {}@{}, so they stay: {}", plan.repo,
                         subjects[i], failure_of((*replies)[i])),
             true);
      continue;
    }
    for (const ChildImage& c : referrers) {
      bool known = plan.sizes.knows(c.digest) || plan.graph.is_index(c.digest);
      if (!known && unread_set.insert(c.digest).second) unread.push_back(c.digest);
    }
  }
}

// While another repository's turn asks the first question, this one waits
// for its answer rather than ask the registry the same.
void await_first_question(const Registry& registry) {
  const ReferrersApi& api = registry.referrers->api;
  auto told = [&] { return api != ReferrersApi::kAsking || registry.http->waits_end(); };
  if (Task::current()) {
    while (!told()) registry.referrers->told.wait();
  } else if (!told()) {
    registry.http->run_until(told);
  }
  // Still unanswered: the wait ended with the run.
  if (api == ReferrersApi::kAsking) throw RunInterrupted(interrupted());
}

// Marks the first question asked, and unmarks it when it ends without an
// answer (the run interrupted), so that a later turn asks it again.
struct FirstQuestion {
  const Registry& registry;
  explicit FirstQuestion(const Registry& r) : registry(r) {
    registry.referrers->api = ReferrersApi::kAsking;
  }
  ~FirstQuestion() {
    if (registry.referrers->api == ReferrersApi::kAsking)
      answer_first_question(registry, ReferrersApi::kUnknown);
  }
};

}  // namespace

std::string referrers_url(const Registry& registry, const std::string& repo,
                          const std::string& digest) {
  return fmt::format("{}/v2/{}/referrers/{}", registry.url, repo, digest);
}

bool name_referrers(DeletionPlan& plan, std::set<std::string_view>& gone,
                    std::vector<std::pair<std::string_view, PlannedDeletion*>> subjects_in) {
  Holders h = holders_of(plan, gone);
  // Each subject with the manifest its chain of referrers hangs from, and
  // how deep in that chain it is.
  struct Subject {
    std::string_view digest;
    PlannedDeletion* owner;
    std::string_view root;
    int level;
  };
  std::vector<Subject> subjects;
  subjects.reserve(subjects_in.size());
  for (auto [digest, owner] : subjects_in) subjects.push_back({digest, owner, digest, 0});
  std::vector<std::pair<std::string_view, PlannedDeletion*>>().swap(subjects_in);
  size_t before = 0;
  for (const PlannedDeletion& d : plan.deletions) before += d.details().referrers.size();
  size_t named = before;
  std::optional<std::string> endless;
  // A referrer that is an index takes its entries, as a list its platform
  // images; a stack, not recursion, since a registry decides how deep it goes.
  auto take = [&](const ChildImage& first, Subject s) {
    std::vector<std::pair<const ChildImage*, Subject>> stack{{&first, s}};
    while (!stack.empty()) {
      auto [c, of] = stack.back();
      stack.pop_back();
      if (h.taken_or_held(c->digest)) continue;
      if (of.level >= kMaxReferrerDepth || ++named > kMaxReferrers) {
        endless = std::string(s.root);
        return;
      }
      gone.insert(c->digest);
      of.owner->write_details().referrers.push_back({c->digest, artifact_type_of(*c), std::string(of.digest)});
      Subject taken{c->digest, of.owner, of.root, of.level + 1};
      subjects.push_back(taken);
      if (!plan.graph.is_index(c->digest)) continue;
      const std::vector<ChildImage>& entries = plan.graph.children.at(c->digest);
      for (auto e = entries.rbegin(); e != entries.rend(); ++e) stack.emplace_back(&*e, taken);
    }
  };
  auto consider = [&](const std::vector<ChildImage>& referrers, const Subject& s) {
    for (const ChildImage& r : referrers) {
      if (endless) return;
      // A fallback index or an answer may list what refers to another image.
      if (plan.sizes.names_another_subject(r.digest, s.digest)) {
        LOG_DEBUG("{}@{} is listed among the referrers of {} but refers to another image: it "
                  "stays",
                  plan.repo, r.digest, s.digest);
        continue;
      }
      take(r, s);
    }
  };
  for (size_t k = 0; k < subjects.size() && !endless; ++k) {
    Subject s = subjects[k];  // a copy: taking one adds subjects
    std::string key(s.digest);
    if (is_endless(plan, s.root)) continue;
    if (auto f = h.fallback.find(key); f != h.fallback.end()) {
      auto index = plan.graph.children.find(std::string(f->second));
      if (index != plan.graph.children.end()) consider(index->second, s);
    }
    if (auto a = plan.referrers_asked.find(key); a != plan.referrers_asked.end()) {
      consider(a->second, s);
    }
  }
  if (endless) plan.endless_referrers.push_back(*endless);
  return !endless && named > before;
}

bool is_endless(const DeletionPlan& plan, std::string_view root) {
  const std::vector<std::string>& e = plan.endless_referrers;
  return std::find(e.begin(), e.end(), root) != e.end();
}

void warn_endless_referrers(DeletionPlan& plan) {
  for (; plan.endless_warned < plan.endless_referrers.size(); ++plan.endless_warned) {
    record(fmt::format("The referrers of {}@{} do not end: they stay", plan.repo,
                       plan.endless_referrers[plan.endless_warned]),
           true);
  }
}

void find_referrers(const Registry& registry, DeletionPlan& plan) {
  ReferrersApi& api = registry.referrers->api;
  while (api != ReferrersApi::kNone) {
    await_first_question(registry);
    // The first question tells whether the registry answers it at all.
    bool probe = api == ReferrersApi::kUnknown;
    std::vector<std::string> subjects = not_asked(plan, probe ? 1 : SIZE_MAX);
    if (subjects.empty()) return;
    std::optional<FirstQuestion> first;
    if (probe) first.emplace(registry);
    std::vector<std::string> unread;
    std::set<std::string> unread_set;
    for (size_t from = 0; from < subjects.size() && api != ReferrersApi::kNone;
         from += kAskedAtOnce) {
      ask_referrers(registry, plan, batch_of(subjects, from), unread, unread_set);
    }
    if (api == ReferrersApi::kNone) return;
    for (size_t from = 0; from < unread.size(); from += kAskedAtOnce) {
      read_referrers(registry, plan, batch_of(unread, from));
    }
    decide_again(plan);
  }
}

}  // namespace regops
