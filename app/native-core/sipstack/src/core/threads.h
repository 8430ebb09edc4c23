// The stack's two kinds of threads: the libre loop (every libre call runs
// there) and the callback workers (every application callback runs there).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/thread_annotations.h"
#include "sipstack/error.h"

struct mqueue;

namespace sipstack::core {

// Runs re_main on its own thread. Work from other threads is handed over
// through an mqueue, which also wakes the loop so that timers started by the
// work are seen at once.
class Loop {
 public:
  Loop() = default;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread. Starts the thread (libre_init, mqueue, re_main); throws Error
  // when libre cannot start.
  void start() EXCLUDES(mu_);
  // Any thread but the loop. Runs `finish` on the loop, then stops re_main
  // and joins. Work posted later is refused.
  void stop(std::function<void()> finish) EXCLUDES(mu_);

  bool onLoopThread() const { return std::this_thread::get_id() == loopId_; }
  bool running() const EXCLUDES(mu_);

  // Any thread. Queues fn for the loop; throws Error(EINVALIDOP) when the
  // loop does not run.
  void post(std::function<void()> fn) EXCLUDES(mu_);

  // Any thread. Runs f on the loop and returns its result; exceptions of f
  // are rethrown here. On the loop thread itself f runs directly.
  template <class F>
  auto call(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (onLoopThread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }

 private:
  static void mqueueHandler(int id, void* data, void* arg);
  void run(std::promise<int>& started);

  mutable common::Mutex mu_;
  std::thread thread_;
  std::thread::id loopId_;
  struct mqueue* mq_ GUARDED_BY(mu_) = nullptr;
  bool accepting_ GUARDED_BY(mu_) = false;
};

// Callback workers. Work is keyed (a call or account id); one key always
// runs on the same worker, so its callbacks come in order and never at once.
// A key can be held: its work waits until released (used while a report is
// delivered on an API thread).
class Dispatcher {
 public:
  explicit Dispatcher(unsigned threads);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(int key, std::function<void()> fn) EXCLUDES(mu_);
  void hold(int key) EXCLUDES(mu_);
  void release(int key) EXCLUDES(mu_);
  bool onWorker() const;
  // Waits until every queue is empty and no work runs (bounded).
  bool drain(int timeoutMs) EXCLUDES(mu_);
  // Runs what is queued, then ends the workers. Not from a worker.
  void stop() EXCLUDES(mu_);

 private:
  struct Item {
    int key;
    std::function<void()> fn;
  };
  void workerMain(size_t index);

  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::deque<Item>> queues_ GUARDED_BY(mu_);
  std::map<int, int> holds_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace sipstack::core
