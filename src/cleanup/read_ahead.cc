#include "cleanup/read_ahead.h"

#include <algorithm>

#include "cleanup/image_dates.h"
#include "common/interrupt.h"
#include "registry/names.h"

namespace regops {

Reader::Reader(const Registry& registry, std::vector<std::string> repos, TagRules rules)
    : registry_(registry), repos_(std::move(repos)), rules_(std::move(rules)) {
  start_more();
}

Reader::~Reader() {
  stop_ = true;
  registry_.http->stop_tasks(true);
  // Each task ends at its next wait, which now fails at once.
  for (auto& r : ahead_) make_ready(*r->task);
  while (std::any_of(ahead_.begin(), ahead_.end(), [](auto& r) { return !r->task->ended(); })) {
    if (!run_ready_tasks()) break;  // none can go on: never resumed, it holds nothing we need
  }
  registry_.http->stop_tasks(false);
}

void Reader::start_more() {
  while (started_ < repos_.size() && ahead_.size() < kReposAhead) {
    auto reading = std::make_unique<Reading>();
    reading->result.repo = repos_[started_++];
    ReadAhead& r = reading->result;
    reading->task = std::make_unique<Task>([this, &r] {
      // An interrupted run reads nothing more: each turn then reads for itself.
      if (stop_ || interrupted()) return;
      try {
        read(r);
      } catch (...) {
        r.failure = std::current_exception();
      }
    });
    ahead_.push_back(std::move(reading));
  }
}

ReadAhead Reader::next() {
  Reading& front = *ahead_.front();
  if (!front.task->ended()) registry_.http->run_until([&] { return front.task->ended(); });
  ReadAhead r = std::move(front.result);
  ahead_.pop_front();
  start_more();
  return r;
}

void Reader::read(ReadAhead& r) {
  r.listing = get_tags(registry_, r.repo);
  if (!r.listing.contains("tags") || !r.listing["tags"].is_array()) return;
  std::vector<std::string> tags = valid_names(r.listing["tags"], is_valid_tag, "tag", true);
  in_rule_order(tags);  // as its turn will order them: the sweep answers them one for one
  if (tags.size() > kTagsAhead) return;
  if (needs_dates(rules_)) r.created = image_created(registry_, r.repo, matching_tags(tags, rules_));
  if (choose_tags(tags, rules_, r.created.value_or(CreatedTimes{})).empty()) return;
  // The sweep gives way as soon as the run no longer needs it.
  r.sweep = resolve_digests(registry_, r.repo, tags, [this](size_t, size_t) { return !stop_; });
}

}  // namespace regops
