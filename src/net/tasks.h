// Tasks: work that waits on the registry without a thread of its own, such
// as reading the next repositories while one is cleaned up. Each task runs on
// a stack of its own on the one thread and gives the thread back whenever it
// waits (for replies, or for a time), so that the one event loop (http.h)
// carries every task's requests together with the main flow's. Only the main
// flow resumes tasks, and only while it waits itself; so a task never runs in
// the middle of anything, and what tasks share needs no lock. A task that
// waits for another task, or for what one of them will do, is resumed when
// it is done (Waiters), not every few milliseconds.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace regops {

class Task;

// The tasks waiting for something another task or the main flow will do.
class Waiters {
 public:
  // From a task: gives the thread back until wake_all(), or until the task
  // is made ready otherwise (a run that ends readies every task); so callers
  // wait in a loop on what they wait for.
  void wait();
  // Readies every task waiting now, for the main flow's next turn.
  void wake_all();

 private:
  std::vector<Task*> waiting_;
};

class Task {
 public:
  // Ready to run at the main flow's next turn of the loop.
  explicit Task(std::function<void()> body);
  // A task is only destroyed once it has ended or before it started.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool ended() const { return ended_; }
  // The order its requests go to the registry in, lowest first: a task made
  // by another is part of that one's work and ranks as it; any other ranks
  // after every task made before it.
  unsigned long rank() const { return rank_; }
  // What the body threw, if it did.
  std::exception_ptr failure() const { return failure_; }

  // The task running now, or nullptr in the main flow.
  static Task* current();
  // From a task: gives the thread back until the main flow resumes it
  // (make_ready(), or the time `until` has passed).
  static void wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // From a task: gives the thread back until `other` has ended; `other`
  // outlives the wait.
  static void wait_for(Task& other);

 private:
  friend void make_ready(Task&);
  friend bool run_ready_tasks();
  friend std::optional<std::chrono::steady_clock::time_point> next_task_wake();
  void resume();
  [[noreturn]] static void enter();

  struct Context;
  std::function<void()> body_;
  Context* context_;
  unsigned long rank_;
  bool started_ = false;
  bool ended_ = false;
  bool ready_ = true;
  std::optional<std::chrono::steady_clock::time_point> wake_at_;
  std::exception_ptr failure_;
  Waiters ending_;  // the tasks waiting for this one to end
};

// Marks a waiting task to be resumed at the main flow's next turn.
void make_ready(Task& task);

// From the main flow: resumes each task that is ready or whose time has
// come, until it waits again or ends, and again those that readied. True
// when any ran.
bool run_ready_tasks();

// Whether any task has not ended, and when the soonest one is due (now for
// one that is ready).
bool tasks_alive();
std::optional<std::chrono::steady_clock::time_point> next_task_wake();

}  // namespace regops
