// The deletion plan: the one place that decides the fate of every chosen
// tag, from what the sweep found. A manifest deleted by digest takes every
// tag on it, and a manifest that a kept index lists must stay, so the plan
// says which chosen tags are deleted, kept, skipped, or where the list ends,
// and which unchosen tags go along. A plan that untags removes a chosen tag
// alone wherever its image stays for another tag or an index, and deletes
// the image only when nothing holds it. What goes with a deleted image (its
// platform images, signature tags and referrers) is decided here too. The dry run prints these decisions and
// the deletion loop carries them out; neither repeats the rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/image_graph.h"
#include "cleanup/image_sizes.h"
#include "cleanup/outcome.h"
#include "cleanup/sweep.h"
#include "cleanup/tag_rules.h"

namespace regops {

enum class Fate {
  kDelete,       // its manifest is deleted
  kKeptShared,   // a tag the rules keep is on the same image
  kKeptInIndex,  // an index that stays lists its image
  kSkipped,      // the tag moved to another image after the check
  kEndsHere,     // its lookup failed: the list ends here
  kNotReached,   // after the end of the list
  kUntag,        // the tag alone is removed: a staying tag or index holds its image
  kDangling,     // listed, but its lookup answered 404: the tag alone is removed
};

// A lookup that says the tag is listed but names no manifest: a registry
// can leave such a tag behind when a deletion fails halfway.
bool is_dangling(const TagLookup& lookup);

// Whether the chosen tag goes: with its image, or alone.
bool removes_tag(Fate f);

// A platform image of a deleted index that nothing staying uses: deleted by
// digest right after the index that lists it (`parent`), so that the
// registry's garbage collection can free its layers.
struct PartOfImage {
  std::string digest;
  std::string platform;
  std::string parent;
};

// A signature or attestation tag (sha256-{hex}[.suffix], as cosign and OCI
// 1.1 name them) of a deleted image: deleted by its own digest after it.
struct SignatureTag {
  std::string tag;
  std::string digest;
  std::string of;  // the digest it signs
};

// An OCI 1.1 referrer (a signature, SBOM or attestation whose `subject` is
// a manifest this run deletes, or an entry of such a referrer that is an
// index): deleted by digest after its subject, so that its blobs can be freed.
struct Referrer {
  std::string digest;
  std::string artifact_type;
  std::string subject;
};

// The digest a signature tag names: "sha256-{hex}", or "sha256-{hex}.{suffix}"
// as cosign names its own; nullopt for any other tag.
std::optional<std::string> signed_digest(std::string_view tag);

struct PlannedDeletion {
  std::string tag;
  TagLookup lookup;  // the sweep's, or the deletion loop's once it looked again
  Fate fate = Fate::kDelete;

  // What few chosen tags have, held apart so that a plan of 100,000 tags stays
  // small: why a tag stays, what goes with its image, where it moved.
  struct Details {
    // Unchosen tags on the same image; named under the first chosen tag only.
    std::vector<std::string> along;
    std::string kept_by;   // the kept tag, or the tag of the index that uses it
    std::string platform;  // where an index uses it, "os/arch"
    // What goes with the image, named under the first chosen tag on it.
    std::vector<PartOfImage> parts;
    std::vector<SignatureTag> signatures;
    std::vector<Referrer> referrers;
    // A chosen tag found on another chosen tag's image just before the
    // deletion goes with that image: the digest it named at the check, the
    // first chosen tag on its image now, and the image it named at the check
    // when nothing holds that one any longer (deleted too).
    std::string moved_from;
    std::string same_as;
    std::string left_behind;
    // What the tag names now where that is not its lookup's digest: the
    // image it moved to when it is skipped, the planned one when its
    // lookup before the deletion failed.
    std::string names_now;
  };
  // Copies share their details until one of them writes.
  std::shared_ptr<Details> details_ = {};

  const Details& details() const;  // empty ones where there are none
  Details& write_details();
  // Empties one of them, making none where there are none.
  template <class Member>
  void clear_details(Member Details::*member) {
    if (details_) (write_details().*member).clear();
  }
};

// Every checked tag with its digest, in the registry's order. A chosen tag
// is named by its place in the plan's deletions, whose lookup holds its
// digest (a repository of 100,000 tags would otherwise hold each digest
// twice); the others are held here. checked_tags() reads them.
struct CheckedTags {
  struct Entry {
    uint32_t index;  // into the deletions, or into `unchosen`
    bool chosen;
  };
  std::vector<Entry> order;
  std::vector<std::pair<std::string, std::string>> unchosen;

  void add_chosen(size_t deletion) { order.push_back({static_cast<uint32_t>(deletion), true}); }
  void add(std::string tag, std::string digest) {
    order.push_back({static_cast<uint32_t>(unchosen.size()), false});
    unchosen.emplace_back(std::move(tag), std::move(digest));
  }
};

struct DeletionPlan {
  std::string repo;
  std::vector<PlannedDeletion> deletions;  // the chosen tags, in deletion order
  std::vector<std::string> unchecked;      // unchosen tags whose lookup failed
  std::vector<std::string> dangling;       // unchosen tags that name no manifest
  size_t dangling_warned = 0;              // of those, the ones already warned of
  // What the decisions rest on: every checked tag with its digest, the tags
  // the rules keep, and the indexes.
  CheckedTags checked;
  std::set<std::string> kept;
  ImageGraph graph;
  CreatedTimes created;  // when the chosen images were made, where the rules read it
  bool untag = false;    // remove chosen tags alone where their images stay
  ImageSizes sizes = {};  // what each manifest read stores
  // The referrers API's answer for each manifest asked about; on a registry
  // without it, the fallback tags' indexes in `graph` name the referrers.
  std::map<std::string, std::vector<ChildImage>> referrers_asked = {};
  // When the tags' lookups went out (the sweep's, or the check's since).
  std::chrono::steady_clock::time_point looked_up_at = std::chrono::steady_clock::now();
  // Manifests whose referrers do not end (past the bounds in referrers.h):
  // they go, their referrers stay; and how many were warned of.
  std::vector<std::string> endless_referrers = {};
  size_t endless_warned = 0;
};

// A checked tag and the digest it names, as far as the plan knows: views of
// the plan's own strings.
struct CheckedTag {
  std::string_view tag;
  std::string_view digest;
};

// The plan's checked tags in the registry's order, for a range-for.
class CheckedTagRange {
 public:
  class Iterator {
   public:
    Iterator(const DeletionPlan* plan, size_t at) : plan_(plan), at_(at) {}
    CheckedTag operator*() const;
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const DeletionPlan* plan_;
    size_t at_;
  };
  explicit CheckedTagRange(const DeletionPlan& plan) : plan_(&plan) {}
  Iterator begin() const { return {plan_, 0}; }
  Iterator end() const;

 private:
  const DeletionPlan* plan_;
};
inline CheckedTagRange checked_tags(const DeletionPlan& plan) { return CheckedTagRange(plan); }

// An outcome about `tag` of the plan, with the time its image was made when
// the rules read it.
Outcome outcome_of(const DeletionPlan& plan, Action action, Reason reason,
                   const std::string& tag, const std::string& digest);

// `sweep` answers `all_tags` one for one (pass it moved: its lookups and
// graph move into the plan); `chosen` is in deletion order; `kept` holds the
// tags a clean-up rule keeps (none in a dialog run).
DeletionPlan make_plan(const std::string& repo, const std::vector<std::string>& all_tags,
                       const std::vector<std::string>& chosen, Sweep sweep,
                       const std::set<std::string>& kept = {}, bool untag = false);

// The same plan decided again as one that untags (or not): what the
// operator gets for the Untag button.
void decide_untag(DeletionPlan& plan, bool untag);

// Decides again once more is known (the referrers the registry named).
void decide_again(DeletionPlan& plan);

// Every manifest the plan deletes by digest, in deletion order: each image,
// the image a moved tag left behind, platform images, referrers, signatures.
std::vector<std::string_view> deleted_manifests(const DeletionPlan& plan);

// A tag the sweep did not see (pushed since), with its lookup.
struct NewTag {
  std::string tag;
  TagLookup lookup;
};

// Takes the deletion loop's own lookups of the tags planned for deletion
// (`now[i]` for `plan.deletions[i]`, nullopt where none was sent) and of the
// tags pushed since the sweep, and decides again: a tag that now names an
// image this run deletes goes with it, one that names another digest is
// skipped, a failed lookup ends the list there, a new tag on a deleted image
// goes along, and what stays may keep more images.
void recheck(DeletionPlan& plan, const std::vector<std::optional<TagLookup>>& now,
             const std::vector<NewTag>& new_tags = {});

// What the plan adds to the chosen tags, for the operator to see before
// anything is deleted. Platform images are parts of the chosen image and are
// not listed.
struct Additions {
  // "{tag} (same image as {chosen})", "{tag} (signature of {chosen})"
  std::vector<std::string> deleted_too;
  std::vector<std::string> kept;  // "{tag} is kept: {index tag} uses it"
  std::string unchecked;          // "{n} tags could not be checked", or empty
  bool deletes_anything = false;  // whether any chosen tag is deleted
};
Additions additions(const DeletionPlan& plan);

// The additions as one list, in that order; empty when there is nothing the
// operator has not seen yet.
std::vector<std::string> confirmation_entries(const DeletionPlan& plan);

// How many unchosen tags go along with the chosen ones.
size_t tags_along(const DeletionPlan& plan);

// Reports a chosen tag that is not deleted ("Kept …", or "Would keep …" in a
// dry run, "Skipped …", the
// failed lookup's line, and a record for a tag after the end of the list);
// throws the lookup's error when no reply came. Nothing for kDelete and
// kUntag.
void report_kept_or_stopped(const DeletionPlan& plan, const PlannedDeletion& d,
                            bool dry_run = false);

// "{repo}:{tag} is listed but names no manifest (a dangling tag)", a
// warning for each unchosen dangling tag not yet warned of in this plan.
void warn_dangling(DeletionPlan& plan);

// The dry run: "Would delete" and "Would also delete" lines (tags along,
// platform images, referrers, signatures), "Would untag" lines, and the lines
// of tags that are not deleted, in deletion order, up to the end of the list;
// then, for the dry run itself, "Would free up to {size} in {repo}" where
// anything would be deleted.
void print_plan(const DeletionPlan& plan, bool dry_run = true);

// The outcome of a referrer that goes with the chosen tag `d`.
Outcome referrer_outcome(const DeletionPlan& plan, const PlannedDeletion& d, const Referrer& r,
                         Action action);

}  // namespace regops
