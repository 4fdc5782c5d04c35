#include "cleanup/tag_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace regops {

bool has_wildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

// Shell patterns over whole names; `*` crosses `/`, so that `*` matches
// every repository and `ci/*` every one below ci/.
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

// Plain byte order, not version order: 1.10 comes before 1.9.
void in_rule_order(std::vector<std::string>& tags) { std::sort(tags.begin(), tags.end()); }

// A keep_last of 0 spares nothing and so needs no dates; older_than counts as soon as it is set,
// even at zero.
bool needs_dates(const TagRules& rules) {
  return (rules.keep_last && *rules.keep_last > 0) || rules.older_than;
}

std::string duration_text(std::chrono::seconds age) {
  // The first unit that divides evenly wins, so the order matters: 1209600 seconds gives 2w, while
  // 5400 fails w, d and h and gives 90m. Zero gives 0w.
  static const std::pair<char, long> kLargestFirst[] = {
      {'w', 7 * 86400}, {'d', 86400}, {'h', 3600}, {'m', 60}};
  for (const auto& [unit, seconds] : kLargestFirst) {
    if (age.count() % seconds == 0) return std::to_string(age.count() / seconds) + unit;
  }
  return std::to_string(age.count()) + "s";
}

std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  static const std::pair<char, long> kUnits[] = {
      {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  if (text.size() < 2 || text.size() > 8) return std::nullopt;
  std::string number = text.substr(0, text.size() - 1);
  if (number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  long count = std::stol(number);  // at most seven digits
  // The cap is divided by the unit, so nothing is multiplied before it is known to fit: for weeks
  // 3155760000 / 604800 gives 5217, so 5217w passes and 5218w does not.
  for (const auto& [unit, seconds] : kUnits) {
    if (text.back() != unit) continue;
    // The cut-off is counted back from now on the system clock: an age past
    // kMaxAge could wrap it, and would mean nothing for an image anyway.
    if (count > kMaxAge.count() / seconds) return std::nullopt;
    return std::chrono::seconds(count * seconds);
  }
  return std::nullopt;
}

std::vector<TagDecision> decide_tags(const std::vector<std::string>& tags,
                                     const TagRules& rules, const CreatedTimes& created,
                                     std::chrono::system_clock::time_point now,
                                     const ImageIds& images) {
  std::vector<TagDecision> decisions;
  for (const std::string& t : matching_tags(tags, rules)) {
    Spared why = Spared::kChosen;
    if (matches_any(rules.keep, t)) {
      why = Spared::kKeepPattern;
    } else if (needs_dates(rules) && !created.count(t)) {
      why = Spared::kUndated;
    }
    decisions.push_back({t, why});
  }
  if (!needs_dates(rules)) return decisions;
  std::vector<TagDecision*> dated;
  for (TagDecision& d : decisions) {
    if (created.count(d.tag)) dated.push_back(&d);
  }
  if (rules.keep_last) {
    std::sort(dated.begin(), dated.end(), [&](const TagDecision* a, const TagDecision* b) {
      auto ta = created.at(a->tag), tb = created.at(b->tag);
      return ta != tb ? ta > tb : a->tag > b->tag;
    });
    // "The last five builds": images are counted, each with every tag on it.
    auto image_of = [&](const std::string& tag) {
      auto it = images.find(tag);
      return it == images.end() ? "tag " + tag : it->second;
    };
    std::set<std::string> newest;
    for (TagDecision* d : dated) {
      std::string image = image_of(d->tag);
      if (!newest.count(image) && newest.size() == *rules.keep_last) continue;
      newest.insert(image);
      if (d->why == Spared::kChosen) d->why = Spared::kNewest;
    }
  }
  if (rules.older_than) {
    for (TagDecision* d : dated) {
      // Exactly as old as the age is not older: it stays.
      if (d->why == Spared::kChosen && created.at(d->tag) >= now - *rules.older_than) {
        d->why = Spared::kYoung;
      }
    }
  }
  return decisions;
}

std::string first_match(const std::vector<std::string>& patterns, const std::string& tag) {
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), tag.c_str(), 0) == 0) return p;
  }
  return {};
}

std::vector<std::string> undated_tags(const std::vector<std::string>& tags,
                                      const TagRules& rules, const CreatedTimes& created) {
  std::vector<std::string> undated;
  // The default `now` has no effect here: kUndated is given before ages are compared and is not
  // changed afterwards. An undated tag that a keep pattern matches is not listed.
  for (const TagDecision& d : decide_tags(tags, rules, created)) {
    if (d.why == Spared::kUndated) undated.push_back(d.tag);
  }
  return undated;
}

std::vector<std::string> choose_tags(const std::vector<std::string>& tags,
                                     const TagRules& rules, const CreatedTimes& created,
                                     std::chrono::system_clock::time_point now) {
  std::vector<std::string> chosen;
  for (TagDecision& d : decide_tags(tags, rules, created, now)) {
    if (d.why == Spared::kChosen) chosen.push_back(std::move(d.tag));
  }
  return chosen;
}

std::set<std::string> kept_tags(const std::vector<std::string>& tags, const TagRules& rules,
                                const std::vector<std::string>& chosen) {
  const std::set<std::string> chosen_set(chosen.begin(), chosen.end());
  std::set<std::string> kept;
  for (const std::string& t : tags) {
    // Whatever the patterns match outside `chosen` is kept, undated and young tags included. A
    // keep match counts even for a tag the patterns miss.
    if (matches_any(rules.keep, t) || (matches_any(rules.patterns, t) && !chosen_set.count(t)))
      kept.insert(t);
  }
  return kept;
}

}  // namespace regops
