// The clean-up rules that choose repositories and tags without a dialog, as
// cron and CI jobs need them: delete by pattern, keep by pattern (keep wins),
// keep the newest N, delete only what is older than a duration, keep what
// cannot be dated. Plain functions over names and dates; nothing is sent
// from here.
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
  // --older-than: of the rest, only images made longer ago than this go
  std::optional<std::chrono::seconds> older_than = std::nullopt;
};

using CreatedTimes = std::map<std::string, std::chrono::system_clock::time_point>;

// Whether the rules read when images were made.
bool needs_dates(const TagRules& rules);

// "90m", "12h", "30d", "2w": a whole number and a unit; nullopt otherwise.
std::optional<std::chrono::seconds> parse_duration(const std::string& text);

// Whether a name given on the command line is a pattern (holds *, ? or [).
bool has_wildcard(const std::string& pattern);

// Whether `tag` matches any of the shell-style `patterns`.
bool matches_any(const std::vector<std::string>& patterns, const std::string& tag);

// The tags the patterns choose, in the registry's order, before keep rules.
std::vector<std::string> matching_tags(const std::vector<std::string>& tags,
                                       const TagRules& rules);

// The tags to delete, in the registry's order. When the rules read dates, a
// matching tag without a time in `created` is kept (undated_tags()); of the
// others keep_last keeps the newest (ties go to the later name), and
// older_than keeps those made after `now` minus it.
std::vector<std::string> choose_tags(
    const std::vector<std::string>& tags, const TagRules& rules, const CreatedTimes& created,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The matching tags the rules keep because their image has no creation time.
std::vector<std::string> undated_tags(const std::vector<std::string>& tags,
                                      const TagRules& rules, const CreatedTimes& created);

// The tags the rules keep: those matched by `keep`, and those the patterns
// matched but `chosen` left out (spared by keep_last). Deleting an image one
// of them is on would take it along, so such an image stays.
std::set<std::string> kept_tags(const std::vector<std::string>& tags, const TagRules& rules,
                                const std::vector<std::string>& chosen);

}  // namespace regops
