// The choice list and the full-screen dialogs that show it. Actions take a
// Dialogs value, so tests can script the operator's answers with lambdas;
// newt_dialogs() gives the real ones. A dialog returns values, never labels.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/progress.h"

namespace regops {

// The all-marker that opens every choice list.
inline constexpr const char* ALL_VALUE = "__ALL__";
inline constexpr const char* ALL_LABEL = "[Select ALL]";

// (value, label) pairs, in the order shown.
using ChoiceList = std::vector<std::pair<std::string, std::string>>;

// The all-marker, then one entry per name with value and label both the name.
ChoiceList make_choice_list(const std::vector<std::string>& names);

// nullopt means the operator cancelled.
using SingleChoice = std::function<std::optional<std::string>(
    const std::string& title, const std::string& text, const ChoiceList& choices)>;
using MultipleChoice = std::function<std::optional<std::vector<std::string>>(
    const std::string& title, const std::string& text, const ChoiceList& choices)>;

// A list to read before going on; true when the operator confirmed.
using Confirm = std::function<bool(const std::string& title, const std::string& text,
                                   const std::vector<std::string>& entries)>;
// What the operator answered a list that has a third button.
enum class Answer { kCancel, kOk, kThird };
// The same list with a third button, labelled `third`, between OK and Cancel.
using ConfirmOr = std::function<Answer(const std::string& title, const std::string& text,
                                       const std::vector<std::string>& entries,
                                       const std::string& third)>;
// A window with a progress bar under `text`, as a Progress: it opens on the
// first call and closes with a call where done == total, or when it returns
// false (the operator cancelled).
using ProgressWindow = std::function<Progress(const std::string& text)>;

struct Dialogs {
  SingleChoice single_choice;
  MultipleChoice multiple_choice;
  Confirm confirm;
  ProgressWindow progress;  // may be empty: nothing is shown
  ConfirmOr confirm_or = nullptr;  // may be empty: `confirm` is shown instead
};

// Dialogs drawn with newt on the terminal. Each throws when stdin or stdout
// is not a terminal, and leaves the terminal as it found it on every way out.
Dialogs newt_dialogs();

}  // namespace regops
