#include "cleanup/read_ahead.h"

#include <pthread.h>
#include <signal.h>

#include "cleanup/image_dates.h"
#include "common/interrupt.h"
#include "registry/names.h"

namespace regops {

Reader::Reader(const Registry& registry, std::vector<std::string> repos, TagRules rules)
    : registry_(registry),
      repos_(std::move(repos)),
      rules_(std::move(rules)),
      fixed_in_flight_(registry.http->in_flight().fixed() ? registry.http->in_flight().now() : 0) {
  thread_ = std::thread([this] { run(); });
}

Reader::~Reader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

ReadAhead Reader::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty(); });
  ReadAhead r = std::move(ready_.front());
  ready_.pop_front();
  changed_.notify_all();
  return r;
}

void Reader::read(const Registry& registry, ReadAhead& r) {
  r.listing = get_tags(registry, r.repo);
  if (!r.listing.contains("tags") || !r.listing["tags"].is_array()) return;
  std::vector<std::string> tags = valid_names(r.listing["tags"], is_valid_tag, "tag", true);
  in_rule_order(tags);  // as its turn will order them: the sweep answers them one for one
  if (tags.size() > kTagsAhead) return;
  if (needs_dates(rules_)) r.created = image_created(registry, r.repo, matching_tags(tags, rules_));
  if (choose_tags(tags, rules_, r.created.value_or(CreatedTimes{})).empty()) return;
  // The sweep gives way as soon as the run no longer needs it.
  r.sweep = resolve_digests(registry, r.repo, tags, [this](size_t, size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !stop_;
  });
}

namespace {

bool refused_listing(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ListingRefused&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void Reader::run() {
  // Signals go to the main thread, which reports the run up to them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  HttpClient http;
  if (fixed_in_flight_) http.in_flight().fix(fixed_in_flight_);
  describe_to_debug_log(http);
  Registry registry = registry_;
  registry.http = &http;
  registry.tokens = std::make_shared<TokenCache>();
  for (const std::string& repo : repos_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || ready_.size() < kReposAhead; });
      if (stop_) return;
    }
    ReadAhead r{repo, nullptr, std::nullopt, std::nullopt, nullptr};
    // An interrupted run reads nothing more: each turn then reads for itself.
    if (!interrupted()) {
      try {
        read(registry, r);
      } catch (...) {
        r.failure = std::current_exception();
      }
    }
    // A listing the registry refused is that repository's failure alone.
    bool failed = r.failure != nullptr && !refused_listing(r.failure);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(r));
    }
    changed_.notify_all();
    if (failed) break;  // its turn ends the run
  }
  log_connections(http);
}

}  // namespace regops
