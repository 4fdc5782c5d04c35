// The check just before a plan's DELETEs: the tags listed again, every
// planned tag looked up again (beside the listing, where no token has to be
// fetched first), and with them every other tag whose lookup is more than
// kLookupsStaleAfter old (a kept tag moved onto a chosen image would go
// unseen), every tag pushed since the sweep after it, and the plan decided
// again from what the registry says now. Also the pieces the
// deletion loop shares with it: the listing, the tags a plan knows, and the
// progress window that Esc turns into a stop.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "cleanup/deletion_loop.h"

namespace regops {

// How long a tag's lookup says where it points: older ones are asked again
// before any DELETE (after a long sweep, or a dialog left open).
inline constexpr std::chrono::seconds kLookupsStaleAfter{10};

// Lists the tags again and looks up every planned tag and every tag pushed
// since the sweep, then lets the plan decide again. False when interrupted.
bool look_again(const Registry& registry, DeletionPlan& plan, const LoopHooks& hooks);

// The tags as the registry lists them now; none when it lists none.
std::vector<std::string> list_again(const Registry& registry, const std::string& repo);

// Every tag the plan has seen: chosen, going along, looked up or unchecked.
std::set<std::string> known_tags(const DeletionPlan& plan);

// The hooks' progress window for `text`, if they have one.
Progress open_window(const LoopHooks& hooks, const std::string& text);
// The window (if any) is told how far the work has come; Esc there stops the
// run as an interruption would, so the work itself never cancels.
Progress esc_interrupts(Progress window);

}  // namespace regops
