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
  std::string older_than_text = "";  // as the operator wrote it ("35d"), for the lines
};

using CreatedTimes = std::map<std::string, std::chrono::system_clock::time_point>;
// What image each tag names, as far as the dates tell (its config blobs): tags
// on one image share an id. A tag with no entry is an image of its own.
using ImageIds = std::map<std::string, std::string>;

// Whether the rules read when images were made.
bool needs_dates(const TagRules& rules);

// The oldest an --older-than may reach back: 100 years.
inline constexpr std::chrono::seconds kMaxAge{36525L * 86400};

// "90m", "12h", "30d", "2w": a whole number and a unit, at most kMaxAge;
// nullopt otherwise.
std::optional<std::chrono::seconds> parse_duration(const std::string& text);

// An age as the operator would write it: the largest unit that divides it.
std::string duration_text(std::chrono::seconds age);

// Whether a name given on the command line is a pattern (holds *, ? or [).
bool has_wildcard(const std::string& pattern);

// Whether `tag` matches any of the shell-style `patterns`.
bool matches_any(const std::vector<std::string>& patterns, const std::string& tag);

// Puts a listing in the order a run by the rules takes its tags in, so that
// the dry run, the deletions, the log and JSON read alike on every registry:
// lexical, as distribution sorts a listing it pages (2.x lists a
// repository's tags in the order its storage gives them).
void in_rule_order(std::vector<std::string>& tags);

// The tags the patterns choose, in the registry's order, before keep rules.
std::vector<std::string> matching_tags(const std::vector<std::string>& tags,
                                       const TagRules& rules);

// Why a tag the patterns matched stays, or that it is chosen.
enum class Spared { kChosen, kKeepPattern, kUndated, kNewest, kYoung };

struct TagDecision {
  std::string tag;
  Spared why = Spared::kChosen;
};

// The one decision of the rules: each tag the patterns match, in the
// registry's order, with what spares it. --keep wins; then an image that
// cannot be dated stays (its age is unknown); then keep_last spares every
// tag on the newest images (`images` tells which tags share one; ties go to
// the later name); then older_than spares those made after `now` minus it.
// Each rule spares on its own: a tag past the newest still stays while it is
// young.
std::vector<TagDecision> decide_tags(
    const std::vector<std::string>& tags, const TagRules& rules, const CreatedTimes& created,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    const ImageIds& images = {});

// The first of `patterns` that `tag` matches; empty when none does.
std::string first_match(const std::vector<std::string>& patterns, const std::string& tag);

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
