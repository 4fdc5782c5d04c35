// The newt screen that every dialog of regops draws on: a centred window sized
// to the terminal, a form with OK and Cancel, the terminal put back on every
// way out (Ctrl-C included). Internal to the newt dialogs; actions never see
// it, they see the Dialogs seam.
#pragma once

#include <newt.h>
#include <signal.h>

#include <string>
#include <vector>

#include "term/dialog.h"
#include "term/terminal.h"

namespace regops {

// Leaves the alternate screen and shows the cursor, for a signal that ends
// us while a dialog is up.
inline constexpr const char* kScreenReset = "\033[0m\033[?25h\033[?1049l\r\n";
// newt takes the terminal's interrupt key as an ordinary key.
inline constexpr int kCtrlC = 3;

// Ctrl-C in a dialog: thrown out of the form so that the screen is put back
// first, then the interrupt ends the run as it would anywhere else.
struct Interrupted {};

// Once the screen is back (the caller put it back), ends the run as the
// signal (SIGINT unless said) would: "Interrupted" and 128 + the signal.
[[noreturn]] void interrupt_run(int signal_number = SIGINT);

// Runs a dialog; Ctrl-C in it ends the run as SIGINT would.
template <typename Dialog>
auto interruptible(Dialog dialog) -> decltype(dialog()) {
  try {
    return dialog();
  } catch (const Interrupted&) {
    interrupt_run();
  }
}

// The labels as they may be shown: control characters escaped. Throws when
// stdin or stdout is not a terminal.
std::vector<std::string> shown_labels(const std::string& title,
                                      const ChoiceList& choices);

// `text` shortened with an ellipsis to fit `room` columns; only ASCII is cut.
std::string fit_text(const std::string& text, size_t room);

struct Layout {
  int width;
  int list_height;
  int list_flags;  // a scroll bar only when the entries do not fit
};

// Owns newt's screen for one dialog and the labels it shows, fitted to the
// terminal. `extra_rows` are kept free between the text and the list.
class Screen {
 public:
  Screen(const std::string& title, const std::string& text,
         std::vector<std::string> labels, int extra_rows = 0);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  const std::vector<std::string>& labels() const { return labels_; }
  const Layout& layout() const { return layout_; }
  int list_top() const { return 1 + extra_rows_; }
  newtComponent form() const { return form_; }
  newtComponent ok() const { return ok_; }
  newtComponent cancel() const { return cancel_; }

  void add_hot_key(int key);
  // A button between OK and Cancel, from the next set_list() on.
  void add_third_button(const std::string& label) { third_label_ = label; }
  // Shows `list` (and `status` on the row under the text) in a form of its
  // own. A new list replaces the old one whole: newt draws a shown list on
  // every change, so a list is filled before it is shown. The focus stays on
  // the list or the button that had it.
  void set_list(newtComponent list, const std::string& status);
  // Moves the focus among the list and the buttons as Tab (1) or Shift-Tab
  // (-1) does.
  void move_focus(int step);
  newtExitStruct run();
  // Runs the form once with `list`; true when the operator confirmed.
  bool run_once(newtComponent list);
  // The same, telling the third button apart.
  Answer answer_once(newtComponent list);

 private:
  std::vector<newtComponent> focus_order() const;
  int focus_index() const;

  std::vector<std::string> labels_;
  TerminalGuard guard_;
  std::string text_;
  int extra_rows_;
  std::vector<int> hot_keys_;
  Layout layout_{};
  newtComponent form_ = nullptr;
  newtComponent list_ = nullptr;
  newtComponent ok_ = nullptr;
  newtComponent cancel_ = nullptr;
  std::string third_label_;
  newtComponent third_ = nullptr;
};

// Inserts entries at the front, last first: newt walks its whole list on
// every append, so a long list is built in linear time this way. Each
// entry's data is its index + 1.
void fill_listbox(newtComponent list, const std::vector<std::string>& texts,
                  const std::vector<size_t>& indexes);

bool newt_confirm(const std::string& title, const std::string& text,
                  const std::vector<std::string>& entries);
Answer newt_confirm_or(const std::string& title, const std::string& text,
                       const std::vector<std::string>& entries, const std::string& third);
ProgressWindow newt_progress();

}  // namespace regops
