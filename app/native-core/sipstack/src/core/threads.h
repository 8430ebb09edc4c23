// The stack's two kinds of threads: the libre loop (every libre call runs
// there) and the callback workers (every application callback runs there).
#pragma once

#include <atomic>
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

// Runs re_main on its own thread. Work from other threads is queued here and
// the loop is woken through an mqueue, so that timers started by the work are
// seen at once; one wake-up message at a time, so that however much work waits
// the mqueue's pipe never fills. Work still queued when the loop ends is
// dropped, and a call() waiting for it fails with EINVALIDOP instead of
// waiting for ever.
class Loop {
 public:
  Loop() = default;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread. Starts the thread (libre_init, mqueue, re_main); throws Error
  // when libre cannot start or the loop runs already.
  void start() EXCLUDES(mu_);
  // Any thread but the loop. Runs `finish` on the loop, then stops re_main
  // and joins. Work posted later is refused. A stop() while another one is
  // under way waits for that one and does nothing else.
  void stop(std::function<void()> finish) EXCLUDES(mu_);

  bool onLoopThread() const { return std::this_thread::get_id() == loopId_.load(); }
  bool running() const EXCLUDES(mu_);

  // Any thread. Queues fn for the loop; throws Error(EINVALIDOP) when the
  // loop does not run.
  void post(std::function<void()> fn) EXCLUDES(mu_);

  // Any thread. Runs f on the loop and returns its result; exceptions of f
  // are rethrown here. On the loop thread itself f runs directly. Throws
  // Error(EINVALIDOP) when the loop does not run or stops before f ran.
  template <class F>
  auto call(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (onLoopThread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> fut = task->get_future();
    // The queued work is the task's only owner, so that dropping it unrun
    // breaks the promise.
    post([task = std::move(task)] { (*task)(); });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      // The work was dropped unrun: the loop ended first.
      throw notRunning();
    }
  }

 private:
  static void mqueueHandler(int id, void* data, void* arg);
  static Error notRunning();
  void run(std::promise<int>& started);

  mutable common::Mutex mu_;
  std::condition_variable_any stopCv_;
  std::thread thread_ GUARDED_BY(mu_);
  std::atomic<std::thread::id> loopId_{};
  struct mqueue* mq_ GUARDED_BY(mu_) = nullptr;
  bool accepting_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;  // a stop() is joining the thread
  std::deque<std::function<void()>> work_ GUARDED_BY(mu_);
  bool wakePending_ GUARDED_BY(mu_) = false;  // a wake-up message is in the mqueue
  bool cancelled_ = false;  // loop thread only: the stop work has run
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
  // Runs what is queued, then ends the workers. Not from a worker. A second
  // stop() while one is under way returns at once.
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
  bool joined_ GUARDED_BY(mu_) = false;  // stop() has ended the workers
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace sipstack::core
