/*
 * Turns glob patterns and a repository's tags into a list to delete and a set to keep.
 * choose_tags() starts from the pattern matches, sets the newest few aside when keep_last is above
 * zero, and drops what the keep globs match; kept_tags() then takes that list and returns the tags
 * the rules spare.
 */
#include "registry/tag_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace regops {

bool matches_any(const std::vector<std::string>& patterns, const std::string& tag) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    // fnmatch() returns 0 for a match. An empty list of patterns matches no tag.
    return fnmatch(p.c_str(), tag.c_str(), 0) == 0;
  });
}

std::vector<std::string> matching_tags(const std::vector<std::string>& tags,
                                       const TagRules& rules) {
  std::vector<std::string> matching;
  for (const std::string& t : tags) {
    if (matches_any(rules.patterns, t)) matching.push_back(t);
  }
  return matching;
}

std::vector<std::string> choose_tags(const std::vector<std::string>& tags,
                                     const TagRules& rules, const CreatedTimes& created) {
  std::vector<std::string> matching = matching_tags(tags, rules);
  std::set<std::string> kept;
  // Places are filled before the keep globs apply: with v1, v2, v3 from old to new, keep_last 1
  // and a keep glob of v3, both v1 and v2 are chosen.
  if (rules.keep_last && *rules.keep_last > 0) {
    std::vector<std::string> newest = matching;
    auto time_of = [&](const std::string& t) {
      auto it = created.find(t);
      if (it == created.end()) throw std::logic_error("choose_tags: no time for " + t);
      return it->second;
    };
    std::sort(newest.begin(), newest.end(),
              [&](const std::string& a, const std::string& b) {
                auto ta = time_of(a), tb = time_of(b);
                return ta != tb ? ta > tb : a > b;
              });
    // The min stops resize() from adding empty names when fewer tags match.
    newest.resize(std::min(newest.size(), *rules.keep_last));
    kept.insert(newest.begin(), newest.end());
  }
  std::vector<std::string> chosen;
  for (const std::string& t : matching) {
    if (!kept.count(t) && !matches_any(rules.keep, t)) chosen.push_back(t);
  }
  return chosen;
}

std::set<std::string> kept_tags(const std::vector<std::string>& tags, const TagRules& rules,
                                const std::vector<std::string>& chosen) {
  const std::set<std::string> chosen_set(chosen.begin(), chosen.end());
  std::set<std::string> kept;
  for (const std::string& t : tags) {
    // A keep match counts even for a tag no pattern matched.
    if (matches_any(rules.keep, t) || (matches_any(rules.patterns, t) && !chosen_set.count(t)))
      kept.insert(t);
  }
  return kept;
}

}  // namespace regops
