#include "core/threads.h"

#include "core/sip_transports.h"

#include <re.h>

#include <chrono>

namespace sipstack::core {

Loop::~Loop() {
  if (thread_.joinable()) stop({});
}

void Loop::start() {
  std::promise<int> started;
  auto fut = started.get_future();
  thread_ = std::thread([this, &started] { run(started); });
  int err = fut.get();
  if (err) {
    thread_.join();
    throw Error(kEUnknown, "Endpoint::libInit()", statusName(kEUnknown) + ": libre start failed (" + std::to_string(err) + ")");
  }
}

void Loop::run(std::promise<int>& started) {
  loopId_ = std::this_thread::get_id();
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
  }
  started.set_value(0);
  re_main(nullptr);
  {
    common::LockGuard<common::Mutex> lock(mu_);
    accepting_ = false;
    mq_ = nullptr;
  }
  mem_deref(mq);
  libre_close();
}

void Loop::mqueueHandler(int id, void* data, void* arg) {
  (void)id;
  (void)arg;
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  if (!fn || !*fn) return;
  try {
    (*fn)();
  } catch (...) {
    // Work posted with post() reports its own errors; nothing may cross into libre.
  }
}

bool Loop::running() const {
  common::LockGuard<common::Mutex> lock(mu_);
  return accepting_;
}

void Loop::post(std::function<void()> fn) {
  auto* item = new std::function<void()>(std::move(fn));
  common::LockGuard<common::Mutex> lock(mu_);
  if (!accepting_ || !mq_ || mqueue_push(mq_, 0, item) != 0) {
    delete item;
    throw Error(kEInvalidOp, "sipstack", statusName(kEInvalidOp) + ": the stack is not running");
  }
}

void Loop::stop(std::function<void()> finish) {
  if (!thread_.joinable()) return;
  try {
    post([finish = std::move(finish)] {
      if (finish) finish();
      re_cancel();
    });
  } catch (const Error&) {
  }
  thread_.join();
  loopId_ = std::thread::id();
}

Dispatcher::Dispatcher(unsigned threads) {
  if (threads == 0) threads = 1;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    queues_.resize(threads);
  }
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { workerMain(i); });
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::post(int key, std::function<void()> fn) {
  {
    common::LockGuard<common::Mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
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
  {
    common::LockGuard<common::Mutex> lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    holds_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace sipstack::core
