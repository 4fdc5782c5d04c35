// Reading ahead in a clean-up over many repositories: while one repository's
// plan is carried out, the next ones are listed, dated and swept, each by a
// task of its own (tasks.h) whose requests share the run's one event loop and
// connections with the main flow's. At most kReposAhead repositories are read
// ahead, and one of more than kTagsAhead tags only listed, so that memory
// still grows with the largest repository. Nothing is printed, logged or
// decided ahead: each repository's turn does that, in the catalog's order,
// from what was read.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/sweep.h"
#include "cleanup/tag_rules.h"
#include "common/tasks.h"
#include "registry/registry_client.h"

namespace regops {

inline constexpr size_t kReposAhead = 64;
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
  ~Reader();  // gives up what is still being read
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next repository's reading, in order; the loop turns until it is read.
  ReadAhead next();

 private:
  struct Reading {
    ReadAhead result;
    std::unique_ptr<Task> task;
  };
  void start_more();
  void read(ReadAhead& r);

  Registry registry_;  // the run's client and its tokens, shared with the main flow
  std::vector<std::string> repos_;
  TagRules rules_;
  size_t started_ = 0;
  std::deque<std::unique_ptr<Reading>> ahead_;  // in the catalog's order
  bool stop_ = false;
};

}  // namespace regops
