// The choice dialogs drawn with newt: one list for a single choice, one with
// check boxes for several. Typing narrows either list to the entries that
// hold the typed text, so that one tag among thousands is a few keys away.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "term/dialog.h"
#include "term/newt_screen.h"
#include "common/text.h"

namespace regops {
namespace {

constexpr int kCheckAllShown = 20;  // Ctrl-T; newt keeps Ctrl-A for itself
constexpr const char* kSingleHelp =
    " Type to filter  Backspace: erase  Esc: clear the filter, then cancel  Enter: "
    "choose";
constexpr const char* kMultipleHelp =
    " Type to filter  Space: check  Ctrl-T: check all shown  Esc: clear the filter, then "
    "cancel  Tab: OK";

// The list of a choice dialog as shown: the all-marker while no filter is
// typed (under a filter "all" would mean more than the operator sees), then
// the entries that hold the filter; for several choices, each with its check
// box. Checks belong to the entries, so they survive changes of the filter.
class FilteredList {
 public:
  FilteredList(Screen& screen, bool multiple)
      : screen_(screen),
        flags_(screen.layout().list_flags | (multiple ? 0 : NEWT_FLAG_RETURNEXIT)),
        checked_(screen.labels().size(), false),
        position_(screen.labels().size(), -1) {
    for (const std::string& label : screen.labels()) {
      lowered_.push_back(lower(label));
      texts_.push_back(multiple ? "[ ] " + label : label);
    }
    rebuild();
  }

  newtComponent list() const { return list_; }

  void type(char c) {
    filter_.push_back(c);
    rebuild();
  }
  Screen& screen() { return screen_; }
  void erase() {
    if (filter_.empty()) return;
    filter_.pop_back();
    rebuild();
  }
  // False when there was no filter to clear.
  bool clear_filter() {
    if (filter_.empty()) return false;
    filter_.clear();
    rebuild();
    return true;
  }

  // The entry under the cursor, as an index into the choice list.
  std::optional<size_t> current() const {
    auto data = reinterpret_cast<size_t>(newtListboxGetCurrent(list_));
    if (data == 0) return std::nullopt;
    return data - 1;
  }

  // Checks or unchecks the current entry and moves to the next.
  void toggle_current() {
    std::optional<size_t> i = current();
    if (!i) return;
    set_checked(*i, !checked_[*i]);
    int next = position_[*i] + 1;
    if (next < static_cast<int>(shown_.size())) newtListboxSetCurrent(list_, next);
  }

  // Checks every shown entry but the all-marker; unchecks them when all are.
  void toggle_all_shown() {
    bool all = std::all_of(shown_.begin(), shown_.end(),
                           [&](size_t i) { return i == 0 || checked_[i]; });
    for (size_t i : shown_) {
      if (i != 0) mark(i, !all);
    }
    std::optional<size_t> at = current();
    rebuild(at ? position_[*at] : 0);
  }

  const std::vector<bool>& checked() const { return checked_; }

 private:
  void mark(size_t i, bool on) {
    checked_[i] = on;
    texts_[i][1] = on ? '*' : ' ';
  }

  void set_checked(size_t i, bool on) {
    mark(i, on);
    if (position_[i] >= 0) newtListboxSetEntry(list_, position_[i], texts_[i].c_str());
  }

  void rebuild(int current_position = 0) {
    std::string wanted = lower(filter_);
    for (size_t i : shown_) position_[i] = -1;
    shown_.clear();
    for (size_t i = 0; i < lowered_.size(); ++i) {
      bool shown = i == 0 ? wanted.empty() : lowered_[i].find(wanted) != std::string::npos;
      if (shown) {
        position_[i] = static_cast<int>(shown_.size());
        shown_.push_back(i);
      }
    }
    const Layout& l = screen_.layout();
    list_ = newtListbox(1, screen_.list_top(), l.list_height, flags_);
    newtListboxSetWidth(list_, l.width - 2);
    fill_listbox(list_, texts_, shown_);
    if (current_position > 0) newtListboxSetCurrent(list_, current_position);
    size_t matching = shown_.size() - (filter_.empty() ? 1 : 0);
    // The filter gives way first, so that the count stays in view.
    std::string count = fmt::format("  ({} of {})", matching, lowered_.size() - 1);
    size_t room = static_cast<size_t>(l.width - 2);
    size_t for_filter = room > count.size() + 8 ? room - count.size() - 8 : 0;
    screen_.set_list(list_,
                     fit_text("Filter: " + fit_text(filter_, for_filter) + count, room));
  }

  Screen& screen_;
  int flags_;
  newtComponent list_ = nullptr;
  std::vector<std::string> lowered_;  // for matching regardless of case
  std::vector<std::string> texts_;    // as shown, check box included
  std::vector<bool> checked_;
  std::vector<size_t> shown_;  // indexes into the choice list, in order
  std::vector<int> position_;  // where each entry is in the list, or -1
  std::string filter_;
};

void add_filter_keys(Screen& screen, bool multiple) {
  for (int c = '!'; c <= '~'; ++c) screen.add_hot_key(c);
  for (int key : {NEWT_KEY_BKSPC, 0x7F, 0x08, NEWT_KEY_UNTAB}) screen.add_hot_key(key);
  if (multiple) {
    for (int key : {int{' '}, int{NEWT_KEY_ENTER}, kCheckAllShown})
      screen.add_hot_key(key);
  }
}

// Applies a key to the filter; false when the dialog is cancelled.
bool apply_filter_key(FilteredList& list, int key) {
  if (key == NEWT_KEY_ESCAPE) return list.clear_filter();
  if (key == NEWT_KEY_UNTAB) {
    // newt reads Esc and a Tab typed within half a second as one key,
    // Shift-Tab. With a filter typed, the Esc was meant: clear the filter,
    // then move on as the Tab would.
    bool was_esc = list.clear_filter();
    list.screen().move_focus(was_esc ? 1 : -1);
  }
  if (key == NEWT_KEY_BKSPC || key == 0x7F || key == 0x08) {
    list.erase();
  } else if (key >= '!' && key <= '~') {
    list.type(static_cast<char>(key));
  }
  return true;
}

std::optional<std::string> newt_single(const std::string& title, const std::string& text,
                                       const ChoiceList& choices) {
  Screen screen(title, text, shown_labels(title, choices), 1);
  add_filter_keys(screen, false);
  FilteredList list(screen, false);
  newtPushHelpLine(kSingleHelp);
  for (;;) {
    newtExitStruct es = screen.run();
    if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY) {
      if (!apply_filter_key(list, es.u.key)) return std::nullopt;
      continue;
    }
    if (es.reason != newtExitStruct::NEWT_EXIT_COMPONENT || es.u.co == screen.cancel()) {
      return std::nullopt;
    }
    std::optional<size_t> i = list.current();
    if (!i) continue;  // a filter that matches nothing: there is nothing to pick
    return choices.at(*i).first;
  }
}

std::optional<std::vector<std::string>> newt_multiple(const std::string& title,
                                                      const std::string& text,
                                                      const ChoiceList& choices) {
  Screen screen(title, text, shown_labels(title, choices), 1);
  add_filter_keys(screen, true);
  FilteredList list(screen, true);
  newtPushHelpLine(kMultipleHelp);
  for (;;) {
    newtExitStruct es = screen.run();
    newtComponent focus = newtFormGetCurrent(screen.form());
    bool on_list = focus == list.list();
    if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY) {
      int key = es.u.key;
      // Space and Enter keep their meaning on the buttons.
      if ((key == ' ' || key == NEWT_KEY_ENTER) && !on_list) {
        if (focus == screen.ok()) break;
        return std::nullopt;
      }
      if (key == ' ' || key == NEWT_KEY_ENTER) {
        list.toggle_current();
      } else if (key == kCheckAllShown) {
        list.toggle_all_shown();
      } else if (!apply_filter_key(list, key)) {
        return std::nullopt;
      }
      continue;
    }
    if (es.reason == newtExitStruct::NEWT_EXIT_COMPONENT && es.u.co == screen.ok()) break;
    return std::nullopt;
  }
  std::vector<std::string> values;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (list.checked()[i]) values.push_back(choices[i].first);
  }
  return values;
}

}  // namespace

ChoiceList make_choice_list(const std::vector<std::string>& names) {
  ChoiceList list;
  list.reserve(names.size() + 1);
  list.emplace_back(ALL_VALUE, ALL_LABEL);
  for (const std::string& n : names) list.emplace_back(n, n);
  return list;
}

Dialogs newt_dialogs() {
  return {
      [](const std::string& title, const std::string& text, const ChoiceList& choices) {
        return interruptible([&] { return newt_single(title, text, choices); });
      },
      [](const std::string& title, const std::string& text, const ChoiceList& choices) {
        return interruptible([&] { return newt_multiple(title, text, choices); });
      },
      [](const std::string& title, const std::string& text,
         const std::vector<std::string>& entries) {
        return interruptible([&] { return newt_confirm(title, text, entries); });
      },
      newt_progress(),
      [](const std::string& title, const std::string& text,
         const std::vector<std::string>& entries, const std::string& third) {
        return interruptible([&] { return newt_confirm_or(title, text, entries, third); });
      }};
}

}  // namespace regops
