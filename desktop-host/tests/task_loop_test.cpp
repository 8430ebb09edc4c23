/*
 * Checks the order in which TaskLoop runs its tasks, when it runs them and how other threads wake
 * it. The first three tests use a FakeClock, so delays elapse only when a test moves it, while the
 * last runs on a SystemClock in real time.
 */
#include "task_loop.h"

#include <thread>

#include "test_support.h"

namespace host::test {
namespace {

TEST(TaskLoop, RunsByDueTimeThenPostingOrder) {
  FakeClock clock;
  TaskLoop loop(clock);
  LoopDriver driver(loop, clock);
  std::vector<std::string> ran;
  loop.postDelayed([&] { ran.push_back("b@200"); }, 200ms);
  loop.postDelayed([&] { ran.push_back("a@100"); }, 100ms);
  loop.post([&] { ran.push_back("now1"); });
  loop.postDelayed([&] { ran.push_back("c@200"); }, 200ms);
  loop.post([&] {
    ran.push_back("now2");
    loop.post([&] { ran.push_back("posted by now2"); });
    loop.postDelayed([&] { ran.push_back("d@150"); }, 150ms);
  });
  // Three, not two: the task that now2 posts without a delay is due at once and runs within the
  // same call.
  EXPECT_EQ(loop.runDueTasks(), 3);
  driver.advance(199ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"now1", "now2", "posted by now2", "a@100", "d@150"}));
  // At 200 ms both b and c fall due; c was posted later, so it must run last.
  driver.advance(1ms);
  EXPECT_EQ(ran.back(), "c@200");
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(TaskLoop, RepeatingTaskRunsAtEachStep) {
  FakeClock clock;
  TaskLoop loop(clock);
  LoopDriver driver(loop, clock);
  std::vector<int64_t> at;
  // The function captures itself by reference and posts itself again, so it must outlive the
  // loop's runs.
  std::function<void()> poll = [&] {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow()).count());
    loop.postDelayed(poll, 200ms);
  };
  poll();
  driver.advance(1000ms);
  EXPECT_EQ(at, (std::vector<int64_t>{0, 200, 400, 600, 800, 1000}));
}

TEST(TaskLoop, PostFromAnotherThreadWakesTheWaiter) {
  FakeClock clock;
  TaskLoop loop(clock);
  // The timeout counts in real time, so this returns although the fake clock stands still.
  EXPECT_FALSE(loop.waitForDueTask(20ms));
  bool ran = false;
  std::thread other([&] {
    std::this_thread::sleep_for(30ms);
    loop.post([&] { ran = true; });
  });
  EXPECT_TRUE(loop.waitForDueTask(10s));
  other.join();
  EXPECT_EQ(loop.runDueTasks(), 1);
  EXPECT_TRUE(ran);
}

TEST(TaskLoop, RunWaitsInRealTimeUntilQuit) {
  auto start = std::chrono::steady_clock::now();
  SystemClock clock;
  TaskLoop loop(clock);
  std::vector<int> order;
  loop.post([&] { order.push_back(1); });
  std::thread other([&] { loop.post([&] { order.push_back(0); }); });
  // Joined before run(), so both undelayed tasks are queued by then.
  other.join();
  loop.postDelayed([&] { order.push_back(2); loop.quit(); }, 50ms);
  loop.postDelayed([&] { order.push_back(3); }, 10s);
  loop.run();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), 2);
  EXPECT_EQ(loop.pendingCount(), 1u) << "tasks not yet due stay queued";

  std::thread quitter([&] {
    std::this_thread::sleep_for(20ms);
    loop.quit();
  });
  loop.run();  // returns on a quit from another thread
  quitter.join();
}

}  // namespace
}  // namespace host::test
