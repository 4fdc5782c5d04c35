#include "cleanup/tag_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace regops {

bool has_wildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& tag) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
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

bool needs_dates(const TagRules& rules) {
  return (rules.keep_last && *rules.keep_last > 0) || rules.older_than;
}

std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  static const std::pair<char, long> kUnits[] = {
      {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  if (text.size() < 2 || text.size() > 8) return std::nullopt;
  std::string number = text.substr(0, text.size() - 1);
  if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  for (const auto& [unit, seconds] : kUnits) {
    if (text.back() == unit) return std::chrono::seconds(std::stol(number) * seconds);
  }
  return std::nullopt;
}

std::vector<std::string> undated_tags(const std::vector<std::string>& tags,
                                      const TagRules& rules, const CreatedTimes& created) {
  std::vector<std::string> undated;
  if (!needs_dates(rules)) return undated;
  for (const std::string& t : matching_tags(tags, rules)) {
    if (!created.count(t) && !matches_any(rules.keep, t)) undated.push_back(t);
  }
  return undated;
}

std::vector<std::string> choose_tags(const std::vector<std::string>& tags,
                                     const TagRules& rules, const CreatedTimes& created,
                                     std::chrono::system_clock::time_point now) {
  std::vector<std::string> matching = matching_tags(tags, rules);
  std::set<std::string> kept;
  if (needs_dates(rules)) {
    // An image that cannot be dated is kept: its age is unknown.
    std::vector<std::string> dated;
    for (const std::string& t : matching) {
      if (created.count(t)) dated.push_back(t); else kept.insert(t);
    }
    if (rules.keep_last) {
      std::sort(dated.begin(), dated.end(), [&](const std::string& a, const std::string& b) {
        auto ta = created.at(a), tb = created.at(b);
        return ta != tb ? ta > tb : a > b;
      });
      kept.insert(dated.begin(), dated.begin() + std::min(dated.size(), *rules.keep_last));
    }
    if (rules.older_than) {
      for (const std::string& t : dated) {
        if (created.at(t) > now - *rules.older_than) kept.insert(t);
      }
    }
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
    if (matches_any(rules.keep, t) || (matches_any(rules.patterns, t) && !chosen_set.count(t)))
      kept.insert(t);
  }
  return kept;
}

}  // namespace regops
