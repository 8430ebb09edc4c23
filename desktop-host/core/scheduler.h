// Work for the UI thread. Every operation of the App runs as a task of one
// Scheduler; the window layer implements it on its main loop, TaskLoop is the
// engine-neutral implementation used headless and in tests.
#pragma once

#include <chrono>
#include <functional>

namespace host {

using Task = std::function<void()>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Queues `task` to run on the UI thread as soon as it is free. Any thread.
  virtual void post(Task task) = 0;
  // Queues `task` to run on the UI thread no earlier than `delay` from now. Any thread.
  virtual void postDelayed(Task task, std::chrono::milliseconds delay) = 0;
};

}  // namespace host
