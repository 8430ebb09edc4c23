// Thread registration with the stack: a long-lived thread stays registered
// with every new stack instance (start, stop, start in one process).
#include "engine/thread_registration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sipstack/endpoint.h"

namespace {

// One long-lived thread that runs the jobs it is given, one at a time.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    run(nullptr);
    thread_.join();
  }
  // Runs job on the worker and waits for it; a null job ends the worker.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_);
    job_ = std::move(job);
    pending_ = true;
    stop_ = !job_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pending_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_; });
      if (stop_) {
        pending_ = false;
        cv_.notify_all();
        return;
      }
      job_();
      pending_ = false;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(ThreadRegistrationTest, ALongLivedThreadIsRegisteredWithEachNewStack) {
  sipstack::Endpoint endpoint;
  Worker worker;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    endpoint.libCreate();
    engine::noteStackCreated();
    sipstack::EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    endpoint.libInit(cfg);
    worker.run([&] {
      engine::registerPjThread();
      EXPECT_TRUE(endpoint.libIsThreadRegistered());
      engine::registerPjThread();  // a second call changes nothing
      EXPECT_TRUE(endpoint.libIsThreadRegistered());
    });
    endpoint.libDestroy();
  }
}

}  // namespace
