// What a deletion plan shows, decided elsewhere: the additions the operator
// confirms before anything is deleted, and the lines of the dry run and of
// the chosen tags that stay. The decisions are deletion_plan.cc's.
#include <fmt/core.h>

#include <stdexcept>

#include "cleanup/deletion_plan.h"
#include "cleanup/outcome.h"
#include "common/logging.h"
#include "term/output.h"
#include "common/text.h"
#include "common/time_text.h"

namespace regops {

// One pass in plan order, so what goes along with a chosen tag stays grouped under it: with v2
// chosen and latest on the same image, the entry reads "latest (same image as v2)". Only tags are
// listed as deleted too; platform images and referrers add no entry.
Additions additions(const DeletionPlan& plan) {
  Additions a;
  for (const PlannedDeletion& d : plan.deletions) {
    // Accumulates with |=, so one fate that removes a tag is enough and a later kept tag cannot
    // clear it.
    a.deletes_anything |= removes_tag(d.fate);
    for (const std::string& other : d.details().along) {
      a.deleted_too.push_back(fmt::format("{} (same image as {})", other, d.tag));
    }
    for (const SignatureTag& sig : d.details().signatures) {
      a.deleted_too.push_back(fmt::format("{} (signature of {})", sig.tag, d.tag));
    }
    if (d.fate == Fate::kKeptInIndex) {
      a.kept.push_back(fmt::format("{} is kept: {} uses it", d.tag, d.details().kept_by));
    }
  }
  size_t n = plan.unchecked.size();
  // The text stays empty when every tag was checked; confirmation_entries relies on that to leave
  // the entry out.
  if (n > 0) a.unchecked = counted(n, "tag", "tags") + " could not be checked";
  return a;
}

std::vector<std::string> confirmation_entries(const DeletionPlan& plan) {
  Additions a = additions(plan);
  std::vector<std::string> entries = std::move(a.deleted_too);
  entries.insert(entries.end(), a.kept.begin(), a.kept.end());
  if (!a.unchecked.empty()) entries.push_back(a.unchecked);
  return entries;
}

// Counts tags on the same image only. Signature tags are not in it, so it can be lower than the
// number of deleted_too entries.
size_t tags_along(const DeletionPlan& plan) {
  size_t n = 0;
  for (const PlannedDeletion& d : plan.deletions) n += d.details().along.size();
  return n;
}

Outcome outcome_of(const DeletionPlan& plan, Action action, Reason reason,
                   const std::string& tag, const std::string& digest) {
  // The values are positional and must follow the field order of Outcome up to `failure`; the
  // fields after that keep their empty defaults.
  Outcome o{action, reason, plan.repo, tag, digest, "", "", ""};
  if (auto it = plan.created.find(tag); it != plan.created.end()) {
    o.time = format_rfc3339(it->second);
  }
  return o;
}

// Starts from the kept action and lets each fate override what differs. It throws for a lookup
// that failed with an error text, which also ends print_plan's loop at that tag.
void report_kept_or_stopped(const DeletionPlan& plan, const PlannedDeletion& d, bool dry_run) {
  Outcome o = outcome_of(plan, dry_run ? Action::kWouldKeep : Action::kKept, Reason::kNone, d.tag,
                         d.lookup.digest.value_or(""));
  o.other = d.details().kept_by;
  o.platform = d.details().platform;
  switch (d.fate) {
    case Fate::kKeptShared:
      o.reason = Reason::kKeptTag;
      return report(o);
    case Fate::kKeptInIndex:
      o.reason = Reason::kIndex;
      return report(o);
    case Fate::kSkipped:
      o.action = Action::kSkipped;
      o.reason = Reason::kMoved;
      return report(o);
    // The order matters: an error text comes first, then a status other than 200 (429 is reported
    // as "429 Too Many Requests"), and what remains is a 200 that gave no digest.
    case Fate::kEndsHere:
      if (!d.lookup.error.empty()) throw std::runtime_error(d.lookup.error);
      o.action = Action::kFailed;
      if (d.lookup.status != 200) {
        o.reason = Reason::kCheck;
        o.failure = status_words(d.lookup.status);
        return report(o);
      }
      if (reporting_json()) {
        o.failure = "Digest not found in response headers";
        return report(o);
      }
      say("Digest not found in response headers");
      return;
    case Fate::kNotReached:
      o.action = Action::kNotReached;
      return report(o);
    // print_plan handles these fates itself, before it would call this, so there is nothing to
    // report.
    case Fate::kDelete:
    case Fate::kUntag:
    case Fate::kDangling:
      return;
  }
}

void warn_dangling(DeletionPlan& plan) {
  // The position is kept in the plan, so a repeated call warns only of entries appended since:
  // with 2 warned of and 3 listed, only the third is recorded.
  for (; plan.dangling_warned < plan.dangling.size(); ++plan.dangling_warned) {
    record(fmt::format("{}:{} is listed but names no manifest (a dangling tag)", plan.repo,
                       plan.dangling[plan.dangling_warned]),
           true);
  }
}

// `dry_run` affects only the tags that stay and the space line; the other outcomes are always
// worded as "would".
void print_plan(const DeletionPlan& plan, bool dry_run) {
  for (const PlannedDeletion& d : plan.deletions) {
    if (d.fate == Fate::kUntag) {
      report(outcome_of(plan, Action::kWouldUntag, Reason::kNone, d.tag, *d.lookup.digest));
      continue;
    }
    if (d.fate == Fate::kDangling) {
      report(outcome_of(plan, Action::kWouldRemoveDangling, Reason::kNone, d.tag, ""));
      continue;
    }
    if (d.fate != Fate::kDelete) {
      report_kept_or_stopped(plan, d, dry_run);
      continue;
    }
    // A tag to be deleted must have a digest here. The tags along share it, so they are reported
    // with the same one.
    const std::string& digest = *d.lookup.digest;
    report(outcome_of(plan, Action::kWouldDelete, Reason::kNone, d.tag, digest));
    for (const std::string& other : d.details().along) {
      report({Action::kWouldDelete, Reason::kSameImage, plan.repo, other, digest, d.tag, "", ""});
    }
    for (const PartOfImage& p : d.details().parts) {
      report({Action::kWouldDelete, Reason::kPlatform, plan.repo, "", p.digest, d.tag, p.platform,
              ""});
    }
    for (const Referrer& r : d.details().referrers) report(referrer_outcome(plan, d, r, Action::kWouldDelete));
    for (const SignatureTag& sig : d.details().signatures) {
      report({Action::kWouldDelete, Reason::kSignature, plan.repo, sig.tag, sig.digest, d.tag, "",
              ""});
    }
  }
  std::vector<std::string_view> gone = deleted_manifests(plan);
  // With no manifest to delete there is no space line at all, rather than one for zero bytes.
  if (dry_run && !gone.empty()) report_space(plan.repo, bytes_to_free(plan.sizes, gone), true);
}

Outcome referrer_outcome(const DeletionPlan& plan, const PlannedDeletion& d, const Referrer& r,
                         Action action) {
  // The tag is left empty because a referrer is named by its digest; `other` carries the chosen
  // tag it goes with.
  Outcome o{action, Reason::kReferrer, plan.repo, "", r.digest, d.tag, "", ""};
  o.artifact_type = r.artifact_type;
  return o;
}

}  // namespace regops
