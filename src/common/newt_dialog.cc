// The newt implementation of the dialogs: a listbox for a single choice and a
// checkbox tree for several, each in a centred window with OK and Cancel; a
// listbox to confirm; a window with a progress bar.
#include <newt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/dialog.h"
#include "common/output.h"
#include "common/terminal.h"

namespace regops {
namespace {

// Leaves the alternate screen and shows the cursor, for a signal that ends
// us while a dialog is up.
constexpr const char* kScreenReset = "\033[0m\033[?25h\033[?1049l\r\n";
// newt takes the terminal's interrupt key as an ordinary key.
constexpr int kCtrlC = 3;

// Ctrl-C in a dialog: thrown out of the form so that the screen is put back
// first, then the interrupt ends the run as it would anywhere else.
struct Interrupted {};

template <typename Dialog>
auto interruptible(Dialog dialog) {
  try {
    return dialog();
  } catch (const Interrupted&) {
    raise(SIGINT);
    throw std::runtime_error("Interrupted");
  }
}

// Columns a list entry needs beside its label: a checkbox and a scroll bar.
constexpr size_t kListMargin = 6;

struct Layout {
  int width;
  int list_height;
  int list_flags;  // a scroll bar only when the entries do not fit
};

void require_terminal(const std::string& title) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    throw std::runtime_error("Cannot show the dialog \"" + title +
                             "\": standard input and output must be a terminal");
  }
}

std::vector<std::string> shown_labels(const std::string& title, const ChoiceList& choices) {
  require_terminal(title);
  std::vector<std::string> labels;
  labels.reserve(choices.size());
  // A registry must not be able to send escape sequences to the terminal.
  for (const auto& c : choices) labels.push_back(escape_control(c.second));
  return labels;
}

// newt draws UTF-8 only when the locale says so, as SLang decides it.
const char* ellipsis() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string v = value;
    bool utf8 = v.find("UTF-8") != std::string::npos || v.find("utf8") != std::string::npos ||
                v.find("utf-8") != std::string::npos || v.find("UTF8") != std::string::npos;
    return utf8 ? "\u2026" : "...";
  }
  return "...";
}

// Shortens the labels that do not fit `room` columns; names are ASCII.
void fit_labels(std::vector<std::string>& labels, size_t room) {
  const char* more = ellipsis();
  size_t more_columns = std::strcmp(more, "...") == 0 ? 3 : 1;
  size_t kept = room > more_columns ? room - more_columns : 0;
  for (std::string& l : labels) {
    if (l.size() > room) l = l.substr(0, kept) + more;
  }
}

// Measured on the screen newt has just started: never larger than it.
Layout make_layout(const std::string& title, const std::string& text,
                   std::vector<std::string>& labels) {
  int cols = 80, rows = 24;
  newtGetScreenSize(&cols, &rows);
  size_t widest = std::max(title.size() + 4, text.size());
  for (const std::string& l : labels) widest = std::max(widest, l.size() + kListMargin);
  int most = std::max(20, cols - 4);
  int width = std::clamp(static_cast<int>(widest) + 2, std::min(30, most), most);
  fit_labels(labels, static_cast<size_t>(width - 2 - kListMargin));
  int list_height = std::clamp(static_cast<int>(labels.size()), 1, std::max(1, rows - 10));
  bool scroll = static_cast<int>(labels.size()) > list_height;
  return {width, list_height, scroll ? NEWT_FLAG_SCROLL : 0};
}

void start_newt() {
  newtInit();
  newtCls();
}

// Owns newt's screen for one dialog, and the labels it shows.
class Screen {
 public:
  Screen(const std::string& title, const std::string& text, const ChoiceList& choices)
      : labels_(shown_labels(title, choices)), guard_(STDIN_FILENO, kScreenReset) {
    start_newt();
    layout_ = make_layout(title, text, labels_);
    const Layout& l = layout_;
    newtCenteredWindow(l.width, l.list_height + 6, title.c_str());
    form_ = newtForm(nullptr, nullptr, 0);
    newtFormAddHotKey(form_, NEWT_KEY_ESCAPE);
    newtFormAddHotKey(form_, kCtrlC);
    newtFormAddComponent(form_, newtLabel(1, 0, text.c_str()));
    ok_ = newtButton(l.width / 2 - 14, l.list_height + 2, "OK");
    cancel_ = newtButton(l.width / 2 + 2, l.list_height + 2, "Cancel");
  }
  ~Screen() {
    newtFormDestroy(form_);
    newtPopWindow();
    newtFinished();
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  const std::vector<std::string>& labels() const { return labels_; }
  const Layout& layout() const { return layout_; }

  // Runs the form with `list` focused; true when the operator confirmed.
  bool run(newtComponent list) {
    newtFormAddComponents(form_, list, ok_, cancel_, nullptr);
    newtFormSetCurrent(form_, list);
    newtExitStruct es{};
    newtFormRun(form_, &es);
    if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY && es.u.key == kCtrlC) {
      throw Interrupted{};
    }
    if (es.reason != newtExitStruct::NEWT_EXIT_COMPONENT) return false;  // Esc, or an error
    return es.u.co == ok_ || es.u.co == list;
  }

 private:
  std::vector<std::string> labels_;
  TerminalGuard guard_;
  Layout layout_{};
  newtComponent form_;
  newtComponent ok_;
  newtComponent cancel_;
};

std::optional<std::string> newt_single(const std::string& title, const std::string& text,
                                       const ChoiceList& choices) {
  Screen screen(title, text, choices);
  const std::vector<std::string>& labels = screen.labels();
  const Layout& l = screen.layout();
  newtComponent list =
      newtListbox(1, 1, l.list_height, l.list_flags | NEWT_FLAG_RETURNEXIT);
  newtListboxSetWidth(list, l.width - 2);
  // newt walks its whole list on every append; inserting at the front, last
  // entry first, keeps building a long list linear.
  for (size_t i = labels.size(); i-- > 0;) {
    newtListboxInsertEntry(list, labels[i].c_str(), reinterpret_cast<void*>(i + 1), nullptr);
  }
  if (!screen.run(list)) return std::nullopt;
  auto entry = reinterpret_cast<size_t>(newtListboxGetCurrent(list));
  if (entry == 0) return std::nullopt;  // no entry is current
  return choices.at(entry - 1).first;
}

std::optional<std::vector<std::string>> newt_multiple(const std::string& title,
                                                      const std::string& text,
                                                      const ChoiceList& choices) {
  Screen screen(title, text, choices);
  const std::vector<std::string>& labels = screen.labels();
  const Layout& l = screen.layout();
  newtComponent tree =
      newtCheckboxTree(1, 1, l.list_height, l.list_flags);
  for (size_t i = labels.size(); i-- > 0;) {  // at the front, as above
    newtCheckboxTreeAddItem(tree, labels[i].c_str(), reinterpret_cast<void*>(i + 1), 0, 0,
                            NEWT_ARG_LAST);
  }
  newtCheckboxTreeSetWidth(tree, l.width - 2);
  if (!screen.run(tree)) return std::nullopt;
  int count = 0;
  const void** selected = newtCheckboxTreeGetSelection(tree, &count);
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) {
    values.push_back(choices.at(reinterpret_cast<size_t>(selected[i]) - 1).first);
  }
  free(selected);
  return values;
}

bool newt_confirm(const std::string& title, const std::string& text,
                  const std::vector<std::string>& entries) {
  ChoiceList choices;
  for (const std::string& e : entries) choices.emplace_back(e, e);
  Screen screen(title, text, choices);
  const Layout& l = screen.layout();
  newtComponent list =
      newtListbox(1, 1, l.list_height, l.list_flags | NEWT_FLAG_RETURNEXIT);
  newtListboxSetWidth(list, l.width - 2);
  const std::vector<std::string>& labels = screen.labels();
  for (size_t i = labels.size(); i-- > 0;) {  // at the front, as above
    newtListboxInsertEntry(list, labels[i].c_str(), reinterpret_cast<void*>(i + 1), nullptr);
  }
  return screen.run(list);
}

// A bar that fills as the work goes on; Esc cancels, Ctrl-C interrupts. It
// waits on no key: the form runs with a timer, so the work is never held up.
class ProgressWindow {
 public:
  ProgressWindow(const std::string& text, size_t total)
      : guard_(STDIN_FILENO, kScreenReset) {
    newtInit();
    newtCls();
    int cols = 80, rows = 24;
    newtGetScreenSize(&cols, &rows);
    int most = std::max(20, cols - 4);
    int width = std::clamp(static_cast<int>(text.size()) + 4, std::min(30, most), most);
    newtCenteredWindow(width, 3, "");
    form_ = newtForm(nullptr, nullptr, 0);
    newtFormAddHotKey(form_, NEWT_KEY_ESCAPE);
    newtFormAddHotKey(form_, kCtrlC);
    newtFormSetTimer(form_, 1);
    scale_ = newtScale(1, 2, width - 2, static_cast<long long>(std::max<size_t>(total, 1)));
    newtFormAddComponents(form_, newtLabel(1, 0, text.c_str()), scale_, nullptr);
  }
  ~ProgressWindow() {
    newtFormDestroy(form_);
    newtPopWindow();
    newtFinished();
  }
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // False when the operator pressed Esc.
  bool update(size_t done) {
    newtScaleSet(scale_, done);
    newtExitStruct es{};
    newtFormRun(form_, &es);
    if (es.reason != newtExitStruct::NEWT_EXIT_HOTKEY) return true;
    if (es.u.key == kCtrlC) throw Interrupted{};
    return es.u.key != NEWT_KEY_ESCAPE;
  }

 private:
  TerminalGuard guard_;
  newtComponent form_;
  newtComponent scale_;
};

Progress newt_progress() {
  auto window = std::make_shared<std::unique_ptr<ProgressWindow>>();
  return [window](const std::string& text, size_t done, size_t total) {
    // Without a terminal the work goes on unseen.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return true;
    if (done >= total) {
      window->reset();
      return true;
    }
    try {
      if (!*window) *window = std::make_unique<ProgressWindow>(text, total);
      if ((*window)->update(done)) return true;
      window->reset();
      return false;
    } catch (const Interrupted&) {
      window->reset();
      raise(SIGINT);
      throw std::runtime_error("Interrupted");
    }
  };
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
  return {[](const std::string& title, const std::string& text, const ChoiceList& choices) {
            return interruptible([&] { return newt_single(title, text, choices); });
          },
          [](const std::string& title, const std::string& text, const ChoiceList& choices) {
            return interruptible([&] { return newt_multiple(title, text, choices); });
          },
          [](const std::string& title, const std::string& text,
             const std::vector<std::string>& entries) {
            return interruptible([&] { return newt_confirm(title, text, entries); });
          },
          newt_progress()};
}

}  // namespace regops
