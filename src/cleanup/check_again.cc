#include "cleanup/check_again.h"

#include <fmt/core.h>

#include <set>

#include "common/interrupt.h"
#include "net/tasks.h"
#include "common/text.h"
#include "registry/names.h"

namespace regops {
namespace {

// HEADs the given tags; a 200 without Docker-Content-Digest is asked again
// with GET, so that its bytes can be hashed. nullopt when interrupted.
std::optional<std::vector<TagLookup>> look_up(const Registry& registry, const std::string& repo,
                                              const std::vector<std::string>& tags,
                                              const LoopHooks& hooks) {
  std::vector<std::string> urls;
  for (const std::string& tag : tags) urls.push_back(manifest_url(registry, repo, tag));
  Progress window = open_window(hooks, fmt::format("Checking {} of {}", counted(tags.size(), "tag", "tags"), repo));
  auto heads =
      send_many_to_registry(registry, "HEAD", urls, {kManifestAccept}, esc_interrupts(window));
  if (window) window(tags.size(), tags.size());
  if (!heads) return std::nullopt;
  std::vector<size_t> unhashed;
  for (size_t k = 0; k < heads->size(); ++k) {
    const Transferred& t = (*heads)[k];
    if (t.error.empty() && t.response.status == 200 && !t.response.header("docker-content-digest"))
      unhashed.push_back(k);
  }
  if (!unhashed.empty()) {
    std::vector<std::string> get_urls;
    for (size_t k : unhashed) get_urls.push_back(urls[k]);
    auto gets = send_many_to_registry(registry, "GET", get_urls, {kManifestAccept});
    if (!gets) return std::nullopt;
    // Each GET answer replaces the HEAD answer at its old index: with unhashed {1, 4}, the second
    // GET lands in slot 4, so the lookups still line up with the tags.
    for (size_t j = 0; j < unhashed.size(); ++j) (*heads)[unhashed[j]] = std::move((*gets)[j]);
  }
  std::vector<TagLookup> lookups;
  for (Transferred& t : *heads) lookups.push_back(lookup_of(t));
  return lookups;
}

// Looks `tags` up while the tags are listed again. The listing goes beside
// the lookups, a task of the loop, where it needs no token fetched first
// (both would fetch one otherwise): a repository where nothing was pushed
// since the sweep is then checked in one round trip. nullopt when interrupted.
std::optional<std::vector<TagLookup>> look_up_while_listing(const Registry& registry,
                                                            const std::string& repo,
                                                            const std::vector<std::string>& tags,
                                                            const LoopHooks& hooks,
                                                            std::vector<std::string>& listed) {
  if (!reads_without_token_fetch(registry, repo)) {
    listed = list_again(registry, repo);
    return look_up(registry, repo, tags, hooks);
  }
  Task listing([&] { listed = list_again(registry, repo); });
  // An interruption gives its read up at once, so it always ends.
  // Inside a repository's turn (a task itself) the turn waits; the main flow
  // turns the loop.
  auto listing_ended = [&] {
    if (!Task::current()) return registry.http->run_until([&] { return listing.ended(); });
    Task::wait_for(listing);
  };
  std::optional<std::vector<TagLookup>> found;
  try {
    found = look_up(registry, repo, tags, hooks);
  } catch (...) {
    listing_ended();
    throw;
  }
  listing_ended();
  if (listing.failure()) std::rethrow_exception(listing.failure());
  return found;
}

// Every other tag the plan rests on is asked afresh, as if new, after the
// planned ones in `asked`: the plan decides again from where each points now.
void ask_afresh(DeletionPlan& plan, std::vector<std::string>& asked) {
  std::set<std::string> chosen(asked.begin(), asked.end());
  CheckedTags kept_back;
  for (CheckedTags::Entry e : plan.checked.order) {
    auto* unchosen = e.chosen ? nullptr : &plan.checked.unchosen[e.index];
    const std::string& tag = unchosen ? unchosen->first : plan.deletions[e.index].tag;
    if (!chosen.count(tag)) {
      asked.push_back(tag);
    } else if (unchosen) {
      kept_back.add(std::move(unchosen->first), std::move(unchosen->second));
    } else {
      kept_back.add_chosen(e.index);
    }
  }
  plan.checked = std::move(kept_back);
}

}  // namespace

// A null window still yields a callable, one that answers true each time.
Progress esc_interrupts(Progress window) {
  return [window](size_t done, size_t total) {
    if (window && !window(done, total)) note_interruption(kOperatorStop);
    return true;
  };
}

Progress open_window(const LoopHooks& hooks, const std::string& text) {
  return hooks.progress ? after_quiet_start(hooks.progress(text)) : nullptr;
}

std::vector<std::string> list_again(const Registry& registry, const std::string& repo) {
  nlohmann::json reply = get_tags(registry, repo);
  if (!reply.contains("tags")) return {};
  return valid_names(reply["tags"], is_valid_tag, "tag");
}

std::set<std::string> known_tags(const DeletionPlan& plan) {
  std::set<std::string> known(plan.unchecked.begin(), plan.unchecked.end());
  known.insert(plan.dangling.begin(), plan.dangling.end());
  for (auto [tag, digest] : checked_tags(plan)) known.emplace(tag);
  for (const PlannedDeletion& d : plan.deletions) known.insert(d.tag);
  return known;
}

bool look_again(const Registry& registry, DeletionPlan& plan, const LoopHooks& hooks) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> asked;
  std::vector<size_t> planned;
  for (size_t i = 0; i < plan.deletions.size(); ++i) {
    if (!removes_tag(plan.deletions[i].fate)) continue;
    planned.push_back(i);
    asked.push_back(plan.deletions[i].tag);
  }
  size_t first_new = asked.size();
  if (started - plan.looked_up_at > kLookupsStaleAfter) ask_afresh(plan, asked);
  std::set<std::string> known = known_tags(plan);
  known.insert(asked.begin() + first_new, asked.end());
  std::vector<std::string> listed;
  std::optional<std::vector<TagLookup>> found =
      look_up_while_listing(registry, plan.repo, asked, hooks, listed);
  if (!found) return false;
  size_t looked_up = asked.size();
  for (std::string& tag : listed) {
    if (!known.count(tag)) asked.push_back(std::move(tag));
  }
  if (asked.size() > looked_up) {
    std::vector<std::string> fresh(asked.begin() + looked_up, asked.end());
    std::optional<std::vector<TagLookup>> more = look_up(registry, plan.repo, fresh, hooks);
    if (!more) return false;
    found->insert(found->end(), more->begin(), more->end());
  }
  std::vector<std::optional<TagLookup>> now(plan.deletions.size());
  for (size_t k = 0; k < planned.size(); ++k) now[planned[k]] = (*found)[k];
  std::vector<NewTag> new_tags;
  for (size_t k = first_new; k < asked.size(); ++k) {
    new_tags.push_back({asked[k], (*found)[k]});
    if (hooks.keeps && hooks.keeps(asked[k])) plan.kept.insert(asked[k]);
  }
  recheck(plan, now, new_tags);
  plan.looked_up_at = started;
  warn_dangling(plan);
  return true;
}

}  // namespace regops
