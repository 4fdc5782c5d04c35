#include "term/newt_screen.h"

#include "common/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "term/output.h"

namespace regops {
namespace {

// Columns a list entry needs beside its label: a checkbox and a scroll bar.
constexpr size_t kListMargin = 6;

// newt draws UTF-8 only when the locale says so, as SLang decides it.
const char* ellipsis() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string v = value;
    bool utf8 =
        v.find("UTF-8") != std::string::npos || v.find("utf8") != std::string::npos ||
        v.find("utf-8") != std::string::npos || v.find("UTF8") != std::string::npos;
    return utf8 ? "\u2026" : "...";
  }
  return "...";
}

// Shortens the labels that do not fit `room` columns; names are ASCII.
void fit_labels(std::vector<std::string>& labels, size_t room) {
  for (std::string& l : labels) l = fit_text(l, room);
}

// Measured on the screen newt has just started: never larger than it.
Layout make_layout(const std::string& title, const std::string& text,
                   std::vector<std::string>& labels, int extra_rows) {
  int cols = 80, rows = 24;
  newtGetScreenSize(&cols, &rows);
  size_t widest = std::max(title.size() + 4, text.size());
  for (const std::string& l : labels) widest = std::max(widest, l.size() + kListMargin);
  int most = std::max(20, cols - 4);
  int width = std::clamp(static_cast<int>(widest) + 2, std::min(30, most), most);
  fit_labels(labels, static_cast<size_t>(width - 2 - kListMargin));
  int list_height =
      std::clamp(static_cast<int>(labels.size()), 1, std::max(1, rows - 10 - extra_rows));
  bool scroll = static_cast<int>(labels.size()) > list_height;
  return {width, list_height, scroll ? NEWT_FLAG_SCROLL : 0};
}

void start_newt() {
  newtInit();
  newtCls();
}

}  // namespace

std::string fit_text(const std::string& text, size_t room) {
  // Columns, not bytes: an ellipsis put in earlier takes one.
  size_t columns = 0;
  for (char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (columns <= room) return text;
  const char* more = ellipsis();
  size_t more_columns = std::strcmp(more, "...") == 0 ? 3 : 1;
  size_t kept = room > more_columns ? room - more_columns : 0;
  return text.substr(0, kept) + more;
}

void interrupt_run(int signal_number) { throw RunInterrupted(signal_number, true); }

std::vector<std::string> shown_labels(const std::string& title,
                                      const ChoiceList& choices) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    throw std::runtime_error("Cannot show the dialog \"" + title +
                             "\": standard input and output must be a terminal");
  }
  std::vector<std::string> labels;
  labels.reserve(choices.size());
  // A registry must not be able to send escape sequences to the terminal.
  for (const auto& c : choices) labels.push_back(escape_control(c.second));
  return labels;
}

Screen::Screen(const std::string& title, const std::string& text,
               std::vector<std::string> labels, int extra_rows)
    : labels_(std::move(labels)),
      guard_(STDIN_FILENO, kScreenReset),
      text_(text),
      extra_rows_(extra_rows),
      hot_keys_{NEWT_KEY_ESCAPE, kCtrlC} {
  start_newt();
  layout_ = make_layout(title, text, labels_, extra_rows);
  newtCenteredWindow(layout_.width, layout_.list_height + 6 + extra_rows, title.c_str());
}

Screen::~Screen() {
  if (form_) newtFormDestroy(form_);
  newtPopWindow();
  newtFinished();
}

void Screen::add_hot_key(int key) {
  hot_keys_.push_back(key);
  if (form_) newtFormAddHotKey(form_, key);
}

void Screen::set_list(newtComponent list, const std::string& status) {
  // Which of the list and the buttons had the focus, to give it back.
  int focus = 0;
  if (form_) {
    focus = focus_index();
    newtFormDestroy(form_);
  }
  const Layout& l = layout_;
  form_ = newtForm(nullptr, nullptr, 0);
  list_ = list;
  for (int key : hot_keys_) newtFormAddHotKey(form_, key);
  newtFormAddComponent(form_, newtLabel(1, 0, text_.c_str()));
  if (extra_rows_ > 0) newtFormAddComponent(form_, newtLabel(1, 1, status.c_str()));
  int buttons = list_top() + l.list_height + 1;
  if (third_label_.empty()) {
    ok_ = newtButton(l.width / 2 - 14, buttons, "OK");
    cancel_ = newtButton(l.width / 2 + 2, buttons, "Cancel");
    newtFormAddComponents(form_, list, ok_, cancel_, nullptr);
  } else {
    ok_ = newtButton(std::max(1, l.width / 2 - 20), buttons, "OK");
    third_ = newtButton(std::max(9, l.width / 2 - 7), buttons, third_label_.c_str());
    cancel_ = newtButton(std::max(12 + static_cast<int>(third_label_.size()), l.width / 2 + 8),
                         buttons, "Cancel");
    newtFormAddComponents(form_, list, ok_, third_, cancel_, nullptr);
  }
  std::vector<newtComponent> order = focus_order();
  newtFormSetCurrent(form_, order[std::min<size_t>(focus, order.size() - 1)]);
}

std::vector<newtComponent> Screen::focus_order() const {
  if (third_label_.empty()) return {list_, ok_, cancel_};
  return {list_, ok_, third_, cancel_};
}

int Screen::focus_index() const {
  std::vector<newtComponent> order = focus_order();
  newtComponent current = newtFormGetCurrent(form_);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == current) return static_cast<int>(i);
  }
  return 0;
}

void Screen::move_focus(int step) {
  std::vector<newtComponent> order = focus_order();
  int n = static_cast<int>(order.size());
  newtFormSetCurrent(form_, order[(focus_index() + step + n) % n]);
}

newtExitStruct Screen::run() {
  newtExitStruct es{};
  newtFormRun(form_, &es);
  if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY && es.u.key == kCtrlC)
    throw Interrupted{};
  return es;
}

bool Screen::run_once(newtComponent list) { return answer_once(list) == Answer::kOk; }

Answer Screen::answer_once(newtComponent list) {
  set_list(list, "");
  newtExitStruct es = run();
  if (es.reason != newtExitStruct::NEWT_EXIT_COMPONENT) return Answer::kCancel;  // Esc, or an error
  if (third_ && es.u.co == third_) return Answer::kThird;
  return es.u.co == ok_ || es.u.co == list ? Answer::kOk : Answer::kCancel;
}

void fill_listbox(newtComponent list, const std::vector<std::string>& texts,
                  const std::vector<size_t>& indexes) {
  for (size_t k = indexes.size(); k-- > 0;) {
    newtListboxInsertEntry(list, texts[indexes[k]].c_str(),
                           reinterpret_cast<void*>(indexes[k] + 1), nullptr);
  }
}

}  // namespace regops
