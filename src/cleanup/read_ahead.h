// Reading ahead in a clean-up over many repositories: while one repository's
// plan is carried out, the next ones are listed, dated and swept on a thread
// of their own, with connections and tokens of its own, so that the
// registry's connections stay busy across repository boundaries. At most
// kReposAhead repositories are read ahead, and one of more than kTagsAhead
// tags only listed, so that memory still grows with the largest repository.
// Nothing is printed, logged or decided ahead: each repository's turn does
// that, in the catalog's order, from what was read.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/sweep.h"
#include "cleanup/tag_rules.h"
#include "registry/registry_client.h"

namespace regops {

inline constexpr size_t kReposAhead = 4;
inline constexpr size_t kTagsAhead = 1000;

// One repository as read ahead.
struct ReadAhead {
  std::string repo;
  nlohmann::json listing;  // the tags reply as get_tags() gives it; null when not read
  std::optional<CreatedTimes> created;  // where the rules read dates
  std::optional<Sweep> sweep;           // the lookups of every listed tag, in order
  std::exception_ptr failure;           // what stopped the reading, for its turn
};

class Reader {
 public:
  Reader(const Registry& registry, std::vector<std::string> repos, TagRules rules);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next repository's reading, in order; waits for it.
  ReadAhead next();

 private:
  void run();
  void read(const Registry& registry, ReadAhead& r);

  Registry registry_;
  std::vector<std::string> repos_;
  TagRules rules_;
  size_t fixed_in_flight_;  // --max-in-flight, or 0: this thread's client adapts too
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReadAhead> ready_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace regops
