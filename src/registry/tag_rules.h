// The clean-up rules that choose tags without a dialog, as cron and CI jobs
// need them: delete by pattern, keep by pattern (keep wins), keep the newest
// N. Plain functions over the repository's tags; nothing is sent from here.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace regops {

struct TagRules {
  std::vector<std::string> patterns;  // --tag: shell-style globs over the whole tag
  std::vector<std::string> keep;      // --keep: taken back out of the chosen set
  std::optional<size_t> keep_last;    // --keep-last: the newest of those --tag chose
};

using CreatedTimes = std::map<std::string, std::chrono::system_clock::time_point>;

// Whether `tag` matches any of the shell-style `patterns`.
bool matches_any(const std::vector<std::string>& patterns, const std::string& tag);

// The tags the patterns choose, in the registry's order, before keep rules.
std::vector<std::string> matching_tags(const std::vector<std::string>& tags,
                                       const TagRules& rules);

// The tags to delete, in the registry's order. `created` must hold a time for
// every matching tag when keep_last is set; ties go to the later name.
std::vector<std::string> choose_tags(const std::vector<std::string>& tags,
                                     const TagRules& rules, const CreatedTimes& created);

// The tags the rules keep: those matched by `keep`, and those the patterns
// matched but `chosen` left out (spared by keep_last). Deleting an image one
// of them is on would take it along, so such an image stays.
std::set<std::string> kept_tags(const std::vector<std::string>& tags, const TagRules& rules,
                                const std::vector<std::string>& chosen);

}  // namespace regops
