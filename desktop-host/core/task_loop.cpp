/*
 * Keeps tasks in a map sorted by due time and then by a running number, so the first entry is the
 * next to run. Posting adds an entry under the mutex and wakes the waiting threads. run() and
 * runDueTasks() take due entries out under the mutex but call them after releasing it, so a task
 * may itself post or call quit().
 */
#include "task_loop.h"

namespace host {

void TaskLoop::post(Task task) { postDelayed(std::move(task), std::chrono::milliseconds(0)); }

void TaskLoop::postDelayed(Task task, std::chrono::milliseconds delay) {
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    // The running number keeps the keys distinct: for two tasks due at the same nanosecond,
    // emplace would otherwise drop the second.
    tasks_.emplace(Key{clock_.monotonicNow() + delay, nextSeq_++}, std::move(task));
  }
  wake_.notify_all();
}

std::optional<Task> TaskLoop::takeDueLocked() {
  if (tasks_.empty()) return std::nullopt;
  auto first = tasks_.begin();
  if (first->first.first > clock_.monotonicNow()) return std::nullopt;
  Task task = std::move(first->second);
  tasks_.erase(first);
  return task;
}

void TaskLoop::run() {
  for (;;) {
    std::optional<Task> task;
    {
      common::LockGuard<common::Mutex> lock(mutex_);
      for (;;) {
        if (quit_) {
          // Cleared on the way out so that a later run() can work again. A quit() made before
          // run() ends that run before its first task.
          quit_ = false;
          return;
        }
        task = takeDueLocked();
        if (task) break;
        if (tasks_.empty()) {
          wake_.wait(mutex_);
        } else {
          auto wait = tasks_.begin()->first.first - clock_.monotonicNow();
          // A post or a quit() ends this wait early, and the loop then looks at the queue again.
          wake_.wait_for(mutex_, wait);
        }
      }
    }
    (*task)();
  }
}

void TaskLoop::quit() {
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

int TaskLoop::runDueTasks() {
  int ran = 0;
  for (;;) {
    std::optional<Task> task;
    {
      common::LockGuard<common::Mutex> lock(mutex_);
      task = takeDueLocked();
    }
    if (!task) return ran;
    (*task)();
    ++ran;
  }
}

std::optional<std::chrono::nanoseconds> TaskLoop::nextDueTime() const {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

bool TaskLoop::waitForDueTask(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  common::LockGuard<common::Mutex> lock(mutex_);
  for (;;) {
    if (!tasks_.empty() && tasks_.begin()->first.first <= clock_.monotonicNow()) return true;
    if (wake_.wait_until(mutex_, deadline) == std::cv_status::timeout) {
      return !tasks_.empty() && tasks_.begin()->first.first <= clock_.monotonicNow();
    }
  }
}

size_t TaskLoop::pendingCount() const {
  common::LockGuard<common::Mutex> lock(mutex_);
  return tasks_.size();
}

}  // namespace host
