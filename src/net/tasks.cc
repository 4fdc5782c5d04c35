// Switching stacks with _setjmp/_longjmp: the checked longjmp of
// _FORTIFY_SOURCE refuses a jump to another stack, which is the point here.
#undef _FORTIFY_SOURCE

#include "net/tasks.h"

#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define REGOPS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REGOPS_ASAN 1
#endif
#endif
#ifdef REGOPS_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace regops {
namespace {

#ifdef REGOPS_ASAN
constexpr size_t kStackBytes = 8 << 20;  // instrumented frames are much larger
#else
constexpr size_t kStackBytes = 1 << 20;
#endif
constexpr size_t kGuardBytes = 64 << 10;  // below the stack, so an overflow faults

std::vector<Task*> g_tasks;     // every task not yet destroyed, oldest first
Task* g_current = nullptr;      // the task running now
unsigned long g_next_rank = 0;  // of the next task the main flow makes
jmp_buf g_main;                 // where the main flow waits while a task runs
const void* g_main_bottom = nullptr;  // the main flow's stack, for AddressSanitizer
size_t g_main_size = 0;

// AddressSanitizer must be told of every change of stack, or it takes the
// other stack's frames for an overflow.
void leaving(void** fake, const void* bottom, size_t size) {
#ifdef REGOPS_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}

void arrived(void* fake, const void** old_bottom, size_t* old_size) {
#ifdef REGOPS_ASAN
  __sanitizer_finish_switch_fiber(fake, old_bottom, old_size);
#else
  (void)fake, (void)old_bottom, (void)old_size;
#endif
}

}  // namespace

struct Task::Context {
  char* memory = nullptr;  // guard and stack
  ucontext_t start;        // the first entry
  jmp_buf resume_at;       // where the task waits
};

Task::Task(std::function<void()> body)
    : body_(std::move(body)),
      context_(new Context),
      rank_(g_current ? g_current->rank_ : g_next_rank++) {
  void* memory = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    delete context_;
    throw std::bad_alloc();
  }
  context_->memory = static_cast<char*>(memory);
  mprotect(context_->memory, kGuardBytes, PROT_NONE);
  getcontext(&context_->start);
  context_->start.uc_stack.ss_sp = context_->memory + kGuardBytes;
  context_->start.uc_stack.ss_size = kStackBytes;
  context_->start.uc_link = nullptr;
  makecontext(&context_->start, &Task::enter, 0);
  g_tasks.push_back(this);
}

Task::~Task() {
  std::erase(g_tasks, this);
  munmap(context_->memory, kGuardBytes + kStackBytes);
  delete context_;
}

Task* Task::current() { return g_current; }

void Task::enter() {
  Task* self = g_current;
  arrived(nullptr, &g_main_bottom, &g_main_size);
  try {
    self->body_();
  } catch (...) {
    self->failure_ = std::current_exception();
  }
  self->ended_ = true;
  self->body_ = nullptr;  // what it holds goes now, on this stack
  self->ending_.wake_all();
  leaving(nullptr, g_main_bottom, g_main_size);
  _longjmp(g_main, 1);
}

void Task::resume() {
  ready_ = false;
  wake_at_.reset();
  g_current = this;
  void* fake = nullptr;
  leaving(&fake, context_->memory + kGuardBytes, kStackBytes);
  if (_setjmp(g_main) == 0) {
    if (!started_) {
      started_ = true;
      setcontext(&context_->start);
    }
    _longjmp(context_->resume_at, 1);
  }
  arrived(fake, nullptr, nullptr);
  g_current = nullptr;
}

void Task::wait(std::optional<std::chrono::steady_clock::time_point> until) {
  Task* self = g_current;
  self->wake_at_ = until;
  void* fake = nullptr;
  leaving(&fake, g_main_bottom, g_main_size);
  if (_setjmp(self->context_->resume_at) == 0) _longjmp(g_main, 1);
  arrived(fake, &g_main_bottom, &g_main_size);
}

void Task::wait_for(Task& other) {
  while (!other.ended_) other.ending_.wait();
}

void Waiters::wait() {
  Task* self = Task::current();
  waiting_.push_back(self);
  Task::wait();
  std::erase(waiting_, self);
}

void Waiters::wake_all() {
  for (Task* t : waiting_) make_ready(*t);
}

void make_ready(Task& task) { task.ready_ = true; }

bool run_ready_tasks() {
  bool ran = false;
  // Again while the tasks that ran readied others (a task's end wakes the
  // one waiting for it), so that every task a reply moves on has asked for
  // its next requests before the loop sends any.
  for (std::vector<Task*> due;; due.clear()) {
    auto now = std::chrono::steady_clock::now();
    for (Task* t : g_tasks) {
      if (!t->ended_ && (t->ready_ || (t->wake_at_ && *t->wake_at_ <= now))) due.push_back(t);
    }
    if (due.empty()) return ran;
    ran = true;
    for (Task* t : due) {
      // A task that ran before this one may have ended another (its owner).
      if (std::find(g_tasks.begin(), g_tasks.end(), t) != g_tasks.end() && !t->ended_) t->resume();
    }
  }
}

bool tasks_alive() {
  return std::any_of(g_tasks.begin(), g_tasks.end(), [](Task* t) { return !t->ended(); });
}

std::optional<std::chrono::steady_clock::time_point> next_task_wake() {
  std::optional<std::chrono::steady_clock::time_point> soonest;
  for (Task* t : g_tasks) {
    if (!t->ended_ && t->ready_) return std::chrono::steady_clock::now();
    if (t->ended_ || !t->wake_at_) continue;
    if (!soonest || *t->wake_at_ < *soonest) soonest = t->wake_at_;
  }
  return soonest;
}

}  // namespace regops
