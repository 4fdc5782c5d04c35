// The steps of one decision of the deletion plan (deletion_plan.h), in two
// halves: what stays (deletion_plan.cc: the end of the list, kept images,
// untags, what staying indexes use) and what goes along with what is deleted
// (plan_along.cc: unchosen tags on a deleted image, platform images,
// signature tags, a moved tag's old image). Only the plan calls them, in
// order, each time it decides.
#pragma once

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/deletion_plan.h"

namespace regops::plan_steps {

// Views of the plan's own names: the sets and maps made while deciding hold
// no copies, and the plan's strings do not change while it decides.
struct User {
  std::string_view index_tag;
  std::string_view platform;
};

// The digests of the chosen tags to delete.
std::set<std::string_view> deleted_digests(const DeletionPlan& plan);
// Every manifest a staying index lists, directly or through nested indexes,
// with the tag of that index and the platform it is used for.
std::map<std::string_view, User> used_by_staying_indexes(const DeletionPlan& plan);

void name_tags_along(DeletionPlan& plan);
void name_parts(DeletionPlan& plan, std::set<std::string_view>& gone);
void name_signatures(DeletionPlan& plan, const std::set<std::string_view>& gone);
void name_moved(DeletionPlan& plan, std::set<std::string_view>& gone);
// What the plan deletes by digest so far, each with the chosen tag it is
// named under, in deletion order.
std::vector<std::pair<std::string_view, PlannedDeletion*>> subjects(DeletionPlan& plan);

}  // namespace regops::plan_steps
