// The entry sequence of one run: the Vault step, the command line, the log,
// the action menu when no action was named, one action handler, the exit
// status. Failures that no step handles propagate to main() as exceptions.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>

namespace regops {

// Returns the exit status: 0 whatever an interactive action did; a run by
// rules may report that it did not finish.
using ActionHandler = std::function<int()>;

// The menu's entries, in order; numbered from 1.
inline constexpr const char* actions[] = {"build-and-push", "clear-images"};

// Shows the numbered menu and reads one line from `in`. Returns the chosen
// action, or nullopt after printing "Invalid selection. Exiting.". Throws
// when the input ends before a line is read.
std::optional<std::string> select_action_interactively(std::istream& in);

// Runs the named action from `handlers`; returns the exit status.
int dispatch(const std::string& action,
             const std::map<std::string, ActionHandler>& handlers);

// The whole run; returns the exit status.
int run(int argc, char** argv);

}  // namespace regops
