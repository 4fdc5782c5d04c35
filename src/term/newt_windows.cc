// The dialogs beside the choice lists: a list to confirm, and a window with a
// progress bar that never waits on a key.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "common/interrupt.h"
#include "term/newt_screen.h"
#include "term/output.h"

namespace regops {

Answer newt_confirm_or(const std::string& title, const std::string& text,
                       const std::vector<std::string>& entries, const std::string& third) {
  ChoiceList choices;
  for (const std::string& e : entries) choices.emplace_back(e, e);
  Screen screen(title, text, shown_labels(title, choices));
  if (!third.empty()) screen.add_third_button(third);
  const Layout& l = screen.layout();
  newtComponent list = newtListbox(1, screen.list_top(), l.list_height,
                                   l.list_flags | NEWT_FLAG_RETURNEXIT);
  newtListboxSetWidth(list, l.width - 2);
  std::vector<size_t> all(screen.labels().size());
  std::iota(all.begin(), all.end(), 0);
  fill_listbox(list, screen.labels(), all);
  return screen.answer_once(list);
}

bool newt_confirm(const std::string& title, const std::string& text,
                  const std::vector<std::string>& entries) {
  return newt_confirm_or(title, text, entries, "") == Answer::kOk;
}

namespace {

// A bar that fills as the work goes on; Esc cancels, Ctrl-C interrupts. It
// waits on no key: the form runs with a timer, so the work is never held up,
// and it redraws at most kRedrawsPerSecond times however fast replies come.
class BarWindow {
 public:
  BarWindow(const std::string& text, size_t total)
      : guard_(STDIN_FILENO, kScreenReset) {
    hold_lines();
    newtInit();
    newtCls();
    int cols = 80, rows = 24;
    newtGetScreenSize(&cols, &rows);
    int most = std::max(20, cols - 4);
    int width = std::clamp(static_cast<int>(text.size()) + 4, std::min(30, most), most);
    newtCenteredWindow(width, 3, kTitle);
    form_ = newtForm(nullptr, nullptr, 0);
    newtFormAddHotKey(form_, NEWT_KEY_ESCAPE);
    newtFormAddHotKey(form_, kCtrlC);
    newtFormSetTimer(form_, 1);
    scale_ =
        newtScale(1, 2, width - 2, static_cast<long long>(std::max<size_t>(total, 1)));
    newtFormAddComponents(form_, newtLabel(1, 0, text.c_str()), scale_, nullptr);
  }
  ~BarWindow() {
    newtFormDestroy(form_);
    newtPopWindow();
    newtFinished();
    release_lines();
  }
  BarWindow(const BarWindow&) = delete;
  BarWindow& operator=(const BarWindow&) = delete;

  // False when the operator pressed Esc.
  bool update(size_t done) {
    auto now = std::chrono::steady_clock::now();
    if (now - drawn_ < std::chrono::milliseconds(1000 / kRedrawsPerSecond)) return true;
    drawn_ = now;
    newtScaleSet(scale_, done);
    newtExitStruct es{};
    newtFormRun(form_, &es);
    if (es.reason != newtExitStruct::NEWT_EXIT_HOTKEY) return true;
    // Long work under an interrupt watch ends by reporting what it did; a
    // second Ctrl-C, or one without a watch, ends the run at once.
    if (es.u.key == kCtrlC && !absorb_first_signal(SIGINT)) throw Interrupted{};
    return es.u.key != NEWT_KEY_ESCAPE;
  }

 private:
  static constexpr int kRedrawsPerSecond = 10;
  static constexpr const char* kTitle = "Please wait";
  TerminalGuard guard_;
  std::chrono::steady_clock::time_point drawn_{};
  newtComponent form_;
  newtComponent scale_;
};

}  // namespace

ProgressWindow newt_progress() {
  return [](const std::string& text) -> Progress {
    auto window = std::make_shared<std::unique_ptr<BarWindow>>();
    return [window, text](size_t done, size_t total) {
      // Without a terminal the work goes on unseen.
      if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return true;
      if (done >= total) {
        window->reset();
        return true;
      }
      try {
        if (!*window) *window = std::make_unique<BarWindow>(text, total);
        if ((*window)->update(done)) return true;
        window->reset();
        return false;
      } catch (const Interrupted&) {
        // A second Ctrl-C: the screen is put back, the requests still
        // unanswered are named, and the run ends at once.
        window->reset();
        release_lines();
        end_at_once(SIGINT);
      }
    };
  };
}

}  // namespace regops
