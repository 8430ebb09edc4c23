// The libre loop and the endpoint used from several threads: a call that
// reaches the loop too late fails at once instead of waiting for ever, two
// stops or two destroys at once end the stack once, work piling up beyond
// what the loop's wake-up pipe holds is all run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/threads.h"
#include "sipstack/endpoint.h"

namespace {

using namespace std::chrono_literals;
using sipstack::Error;
using sipstack::core::Loop;

// The result of a loop.call() made on its own thread: the value, or the
// status of the Error it threw. A call that does not end within the bound is
// a failure; its thread is then left behind.
struct CallOutcome {
  bool ended = false;
  int value = 0;
  int status = 0;
};

class BackgroundCall {
 public:
  BackgroundCall(Loop& loop, int value, std::atomic<bool>& posting) {
    std::thread([&loop, value, &posting, p = &promise_] {
      CallOutcome out;
      out.ended = true;
      posting = true;
      try {
        out.value = loop.call([value] { return value; });
      } catch (const Error& e) {
        out.status = e.status;
      }
      p->set_value(out);
    }).detach();
  }
  CallOutcome wait() {
    auto fut = promise_.get_future();
    if (fut.wait_for(5s) != std::future_status::ready) return {};
    return fut.get();
  }

 private:
  std::promise<CallOutcome> promise_;
};

// Waits until flag is set, then a little longer: the thread that set it is
// then inside its post().
void settleAfter(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
}

TEST(LoopTest, CallsQueuedBeforeTheStopRunThoseBehindItAndAfterItFail) {
  Loop loop;
  EXPECT_THROW(loop.call([] { return 0; }), Error);  // never started
  loop.start();
  EXPECT_THROW(loop.start(), Error);                 // runs already
  EXPECT_EQ(loop.call([] { return 7; }), 7);

  // The loop is kept busy so that work piles up: a call, then the stop,
  // then (queued by the stop's own finish step) a second call.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  loop.post([open] { open.wait(); });
  std::atomic<bool> firstPosting{false};
  auto* before = new BackgroundCall(loop, 1, firstPosting);  // leaked on purpose if it hangs
  settleAfter(firstPosting);

  std::atomic<bool> secondPosting{false};
  BackgroundCall* behind = nullptr;
  std::thread stopper([&] {
    loop.stop([&] {
      behind = new BackgroundCall(loop, 2, secondPosting);
      settleAfter(secondPosting);
    });
  });
  std::this_thread::sleep_for(100ms);
  gate.set_value();
  stopper.join();

  const CallOutcome first = before->wait();
  ASSERT_TRUE(first.ended);
  EXPECT_EQ(first.value, 1);
  ASSERT_NE(behind, nullptr);
  const CallOutcome second = behind->wait();
  ASSERT_TRUE(second.ended) << "a call queued behind the stop waits for ever";
  EXPECT_EQ(second.status, sipstack::kEInvalidOp);
  delete before;
  delete behind;

  EXPECT_FALSE(loop.running());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(loop.call([] { return 3; }), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(LoopTest, TwoStopsAtOnceEndTheLoopOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Loop loop;
    loop.start();
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    loop.post([open] { open.wait(); });
    std::atomic<int> finished{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i) stoppers.emplace_back([&] { loop.stop([&] { ++finished; }); });
    std::this_thread::sleep_for(50ms);
    gate.set_value();
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(loop.running());
    loop.start();  // a stopped loop starts again
    EXPECT_EQ(loop.call([] { return 5; }), 5);
  }
}

// Far more work than the loop's wake-up pipe holds (64 KiB: 4096 messages),
// posted while the loop is busy: none of it is refused, it runs in the order
// posted, and the loop still stops.
TEST(LoopTest, WorkBeyondWhatThePipeHoldsRunsInOrderAndTheLoopStillStops) {
  constexpr int kItems = 20000;
  struct Shared {
    Loop loop;
    std::vector<int> ran;  // loop thread until the stop returned
  };
  auto* shared = new Shared;  // left behind (with its loop) if the stop hangs
  shared->loop.start();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  shared->loop.post([open] { open.wait(); });
  int refused = 0;
  for (int i = 0; i < kItems; ++i) {
    try {
      shared->loop.post([shared, i] { shared->ran.push_back(i); });
    } catch (const Error&) {
      ++refused;
    }
  }
  gate.set_value();
  EXPECT_EQ(refused, 0);

  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([shared, stopped] {
    shared->loop.stop({});
    stopped->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the stop never reached the loop";
  ASSERT_EQ(shared->ran.size(), static_cast<size_t>(kItems - refused));
  for (size_t i = 0; i < shared->ran.size(); ++i)
    if (shared->ran[i] != static_cast<int>(i)) FAIL() << "item " << shared->ran[i] << " ran as number " << i;
  delete shared;
}

TEST(EndpointLifecycleTest, TwoDestroysAtOnceEndTheStackOnce) {
  sipstack::Endpoint ep;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ep.libCreate();
    sipstack::EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    ep.libInit(cfg);
    sipstack::TransportConfig tc;
    tc.boundAddress = "127.0.0.1";
    tc.port = 0;
    ep.transportCreate(sipstack::PJSIP_TRANSPORT_UDP, tc);
    ep.libStart();
    std::atomic<int> ready{0};
    std::atomic<int> goneAfterReturn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        ep.libDestroy();
        // Whichever call returns, the stack is gone by then.
        if (ep.libGetState() == sipstack::PJSUA_STATE_NULL) ++goneAfterReturn;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(goneAfterReturn.load(), 2);
  }
}

}  // namespace
