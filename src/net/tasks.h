// Tasks: work that waits on the registry without a thread of its own, such
// as reading the next repositories while one is cleaned up. Each task runs on
// a stack of its own on the one thread and gives the thread back whenever it
// waits (for replies, or for a time), so that the one event loop (http.h)
// carries every task's requests together with the main flow's. Only the main
// flow resumes tasks, and only while it waits itself; so a task never runs in
// the middle of anything, and what tasks share needs no lock.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace regops {

class Task {
 public:
  // Ready to run at the main flow's next turn of the loop.
  explicit Task(std::function<void()> body);
  // A task is only destroyed once it has ended or before it started.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool ended() const { return ended_; }
  // What the body threw, if it did.
  std::exception_ptr failure() const { return failure_; }

  // The task running now, or nullptr in the main flow.
  static Task* current();
  // From a task: gives the thread back until the main flow resumes it
  // (make_ready(), or the time `until` has passed).
  static void wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  friend void make_ready(Task&);
  friend bool run_ready_tasks();
  friend std::optional<std::chrono::steady_clock::time_point> next_task_wake();
  void resume();
  [[noreturn]] static void enter();

  struct Context;
  std::function<void()> body_;
  Context* context_;
  bool started_ = false;
  bool ended_ = false;
  bool ready_ = true;
  std::optional<std::chrono::steady_clock::time_point> wake_at_;
  std::exception_ptr failure_;
};

// Marks a waiting task to be resumed at the main flow's next turn.
void make_ready(Task& task);

// From the main flow: resumes each task that is ready or whose time has
// come, once each, until it waits again or ends. True when any ran.
bool run_ready_tasks();

// Whether any task has not ended, and when the soonest one is due (now for
// one that is ready).
bool tasks_alive();
std::optional<std::chrono::steady_clock::time_point> next_task_wake();

}  // namespace regops
