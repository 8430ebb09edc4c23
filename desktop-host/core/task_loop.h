// A task loop on one thread, timed by an injected Clock. Tasks run in order of
// their due time, and in posting order among tasks due at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "clock.h"
#include "common/thread_annotations.h"
#include "scheduler.h"

namespace host {

class TaskLoop final : public Scheduler {
 public:
  explicit TaskLoop(const Clock& clock) : clock_(clock) {}
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Any thread.
  void post(Task task) override EXCLUDES(mutex_);
  void postDelayed(Task task, std::chrono::milliseconds delay) override EXCLUDES(mutex_);

  // Runs tasks on the calling thread, waiting in real time for the next one,
  // until quit() is called. Tasks left queued stay queued. For a clock that
  // follows real time only.
  void run() EXCLUDES(mutex_);
  // Makes run() return after the task it is running. Any thread.
  void quit() EXCLUDES(mutex_);

  // Runs every task that is due at the clock's current time, including tasks
  // those tasks post for now; returns how many ran. The loop's thread.
  int runDueTasks() EXCLUDES(mutex_);
  // Due time of the earliest queued task, if any. Any thread.
  std::optional<std::chrono::nanoseconds> nextDueTime() const EXCLUDES(mutex_);
  // Waits in real time up to `timeout` until a task is due at the clock's
  // current time; true when one is. Any thread.
  bool waitForDueTask(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
  // Number of queued tasks. Any thread.
  size_t pendingCount() const EXCLUDES(mutex_);

 private:
  using Key = std::pair<std::chrono::nanoseconds, uint64_t>;  // due time, posting order

  std::optional<Task> takeDueLocked() REQUIRES(mutex_);

  const Clock& clock_;
  mutable common::Mutex mutex_;
  std::condition_variable_any wake_;
  std::map<Key, Task> tasks_ GUARDED_BY(mutex_);
  uint64_t nextSeq_ GUARDED_BY(mutex_) = 0;
  bool quit_ GUARDED_BY(mutex_) = false;
};

}  // namespace host
