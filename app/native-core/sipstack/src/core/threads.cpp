#include "core/threads.h"

#include "core/sip_transports.h"

#include <pthread.h>
#include <re.h>

#include <chrono>

namespace sipstack::core {

Loop::~Loop() { stop({}); }

Error Loop::notRunning() {
  return Error(kEInvalidOp, "sipstack", statusName(kEInvalidOp) + ": the stack is not running");
}

void Loop::start() {
  std::promise<int> started;
  auto fut = started.get_future();
  {
    common::LockGuard<common::Mutex> lock(mu_);
    if (thread_.joinable() || stopping_)
      throw Error(kEInvalidOp, "Endpoint::libInit()", statusName(kEInvalidOp) + ": the loop runs already");
    thread_ = std::thread([this, &started] { run(started); });
  }
  int err = fut.get();
  if (err) {
    std::thread t;
    {
      common::LockGuard<common::Mutex> lock(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    throw Error(kEUnknown, "Endpoint::libInit()", statusName(kEUnknown) + ": libre start failed (" + std::to_string(err) + ")");
  }
}

void Loop::run(std::promise<int>& started) {
  pthread_setname_np(pthread_self(), "sip-loop");  // seen in /proc and debuggers
  loopId_.store(std::this_thread::get_id());
  cancelled_ = false;
  int err = libre_init();
  // libre watches descriptors below 1024 only unless told before its first one.
  if (!err) err = fd_setsize(processDescriptorLimit());
  struct mqueue* mq = nullptr;
  if (!err) err = mqueue_alloc(&mq, &Loop::mqueueHandler, this);
  if (err) {
    mem_deref(mq);
    libre_close();
    started.set_value(err);
    return;
  }
  {
    common::LockGuard<common::Mutex> lock(mu_);
    mq_ = mq;
    accepting_ = true;
    wakePending_ = false;
  }
  started.set_value(0);
  re_main(nullptr);
  std::deque<std::function<void()>> dropped;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    accepting_ = false;
    mq_ = nullptr;
    dropped.swap(work_);
  }
  // Work that never ran: destroying it fails the call() waiting for it.
  dropped.clear();
  mem_deref(mq);
  libre_close();
}

// One queued item per wake-up, in the order they were posted. While work is
// left the handler sends the next wake-up itself, so that libre still sees
// its sockets and timers between two items and the mqueue's pipe never holds
// more than one message: a pipe filled by waiting work refused later posts
// (the stop's among them, which left stop() joining a loop that never
// stopped). After the stop work nothing more runs.
void Loop::mqueueHandler(int id, void* data, void* arg) {
  (void)id;
  (void)data;
  auto* self = static_cast<Loop*>(arg);
  if (self->cancelled_) return;
  std::function<void()> fn;
  {
    common::LockGuard<common::Mutex> lock(self->mu_);
    if (self->work_.empty()) {
      self->wakePending_ = false;
      return;
    }
    fn = std::move(self->work_.front());
    self->work_.pop_front();
    // The pipe is empty now, so the push cannot find it full; should it fail
    // anyway, the next post() wakes the loop.
    if (self->work_.empty() || mqueue_push(self->mq_, 0, nullptr) != 0) self->wakePending_ = false;
  }
  if (!fn) return;
  try {
    fn();
  } catch (...) {
    // Work posted with post() reports its own errors; nothing may cross into libre.
  }
}

bool Loop::running() const {
  common::LockGuard<common::Mutex> lock(mu_);
  return accepting_;
}

void Loop::post(std::function<void()> fn) {
  std::function<void()> refused;  // destroyed after mu_ is released
  {
    common::LockGuard<common::Mutex> lock(mu_);
    if (!accepting_ || !mq_) throw notRunning();
    work_.push_back(std::move(fn));
    if (wakePending_) return;  // the loop's handler wakes it for this item too
    if (mqueue_push(mq_, 0, nullptr) == 0) {
      wakePending_ = true;
      return;
    }
    refused = std::move(work_.back());
    work_.pop_back();
  }
  throw notRunning();
}

// Waits hold mu_ through std::unique_lock, which the analysis does not follow.
void Loop::stop(std::function<void()> finish) NO_THREAD_SAFETY_ANALYSIS {
  std::thread t;
  {
    std::unique_lock<common::Mutex> lock(mu_);
    if (stopping_) {
      stopCv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return !stopping_; });
      return;
    }
    if (!thread_.joinable()) return;
    stopping_ = true;
    t = std::move(thread_);
  }
  try {
    post([this, finish = std::move(finish)] {
      if (finish) finish();
      cancelled_ = true;
      re_cancel();
    });
  } catch (const Error&) {
  }
  t.join();
  loopId_.store(std::thread::id());
  {
    common::LockGuard<common::Mutex> lock(mu_);
    stopping_ = false;
  }
  stopCv_.notify_all();
}

Dispatcher::Dispatcher(unsigned threads) {
  if (threads == 0) threads = 1;
  try {
    common::LockGuard<common::Mutex> lock(mu_);
    queues_.resize(threads);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { workerMain(i); });
  } catch (...) {
    // A thread (or the memory for one) could not be had: end the workers
    // already started, since no destructor runs for a failed constructor.
    stop();
    throw;
  }
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::post(int key, std::function<void()> fn) {
  {
    common::LockGuard<common::Mutex> lock(mu_);
    if (joined_) return;
    size_t idx = static_cast<size_t>(key < 0 ? -key : key) % queues_.size();
    queues_[idx].push_back(Item{key, std::move(fn)});
  }
  cv_.notify_all();
}

void Dispatcher::hold(int key) {
  common::LockGuard<common::Mutex> lock(mu_);
  ++holds_[key];
}

void Dispatcher::release(int key) {
  {
    common::LockGuard<common::Mutex> lock(mu_);
    auto it = holds_.find(key);
    if (it != holds_.end() && --it->second <= 0) holds_.erase(it);
  }
  cv_.notify_all();
}

namespace {
thread_local bool tlsIsWorker = false;
}

bool Dispatcher::onWorker() const { return tlsIsWorker; }

// Waits hold mu_ through std::unique_lock, which the analysis does not follow.
void Dispatcher::workerMain(size_t index) NO_THREAD_SAFETY_ANALYSIS {
  pthread_setname_np(pthread_self(), "sip-callback");
  tlsIsWorker = true;
  for (;;) {
    Item item;
    {
      std::unique_lock<common::Mutex> lock(mu_);
      cv_.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS -> bool {
        auto& q = queues_[index];
        if (!q.empty() && holds_.count(q.front().key) == 0) return true;
        return stopping_ && q.empty();
      });
      auto& q = queues_[index];
      if (q.empty()) return;
      item = std::move(q.front());
      q.pop_front();
      ++running_;
    }
    try {
      item.fn();
    } catch (...) {
    }
    {
      common::LockGuard<common::Mutex> lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }
}

bool Dispatcher::drain(int timeoutMs) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<common::Mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() NO_THREAD_SAFETY_ANALYSIS -> bool {
    if (running_ > 0) return false;
    for (auto& q : queues_)
      if (!q.empty()) return false;
    return true;
  });
}

void Dispatcher::stop() {
  std::vector<std::thread> threads;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    stopping_ = true;
    holds_.clear();
    threads.swap(threads_);  // joined by this call only
  }
  cv_.notify_all();
  if (threads.empty()) return;
  for (auto& t : threads)
    if (t.joinable()) t.join();
  common::LockGuard<common::Mutex> lock(mu_);
  joined_ = true;
}

}  // namespace sipstack::core
