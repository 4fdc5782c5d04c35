// Dialogs that answer from a script and record what they were shown, for
// testing the actions without a terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "term/dialog.h"

namespace regops_test {

// One entry per dialog call. The choices are held in full, so a test can check what was offered as
// well as the wording.
struct Shown {
  std::string title;
  std::string text;
  regops::ChoiceList choices;
};

// The functions from dialogs() capture `this`, so this object must outlive them and stay where it
// is: a copy or a move would leave them answering from, and recording into, the old one.
struct ScriptedDialogs {
  ScriptedDialogs(std::optional<std::string> single_answer,
                  std::optional<std::vector<std::string>> multiple_answer)
      : single(std::move(single_answer)), multiple(std::move(multiple_answer)) {}

  std::optional<std::string> single;                  // nullopt: cancel
  std::optional<std::vector<std::string>> multiple;   // nullopt: cancel
  bool confirm = true;                                // false: cancel
  // In the order of the calls, including those answered with a cancel, since each is recorded
  // before its answer is returned.
  std::vector<Shown> shown;

  regops::Dialogs dialogs() {
    return {[this](const std::string& title, const std::string& text,
                   const regops::ChoiceList& choices) {
              shown.push_back({title, text, choices});
              return single;
            },
            [this](const std::string& title, const std::string& text,
                   const regops::ChoiceList& choices) {
              shown.push_back({title, text, choices});
              return multiple;
            },
            [this](const std::string& title, const std::string& text,
                   const std::vector<std::string>& entries) {
              // A confirmation has plain entries, not choices. Each is stored as a pair of itself,
              // so "a" becomes {"a", "a"} and one Shown type serves all three dialogs.
              regops::ChoiceList listed;
              for (const std::string& e : entries) listed.emplace_back(e, e);
              shown.push_back({title, text, listed});
              return confirm;
            },
            nullptr};
  }
};

}  // namespace regops_test
