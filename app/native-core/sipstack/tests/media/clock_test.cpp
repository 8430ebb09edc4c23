// The media clock: it sleeps while nothing needs it (no connection, no call
// stream or recorder, no open sound device) and wakes at once when something
// does; API calls never wait on it for long, even with a very long frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "core/media_port.h"
#include "media/media_core.h"
#include "sipstack/audio_device.h"
#include "sipstack/media.h"

namespace sipstack {
namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class CountingPort : public media::BridgePort {
 public:
  explicit CountingPort(bool needsClock = false) : needsClock_(needsClock) {}
  bool getFrame(int16_t* out, size_t samples) override {
    std::fill(out, out + samples, int16_t{1000});
    return true;
  }
  void putFrame(const int16_t*, size_t) override { ++frames; }
  bool needsClock() const override { return needsClock_; }
  std::atomic<int> frames{0};

 private:
  bool needsClock_;
};

// Ticks of the clock over `ms` milliseconds.
uint64_t ticksOver(media::MediaCore& core, int ms) {
  const uint64_t before = core.devices().ticks();
  sleepMs(ms);
  return core.devices().ticks() - before;
}

// Whether the clock makes `n` ticks within `limitMs`. A clock that stays
// asleep makes none; a running one under a heavy load may fall behind and
// skip frames (it does not catch up more than five), so its pace is not
// what this looks at.
bool ticksReach(media::MediaCore& core, uint64_t n, int limitMs) {
  const uint64_t before = core.devices().ticks();
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (core.devices().ticks() - before < n) {
    if (Clock::now() >= deadline) return false;
    sleepMs(5);
  }
  return true;
}

// Lets a frame in progress finish: returns once 50 ms passed without a tick
// (or after a second, when the clock keeps ticking).
void settle(media::MediaCore& core) {
  for (int i = 0; i < 20 && ticksOver(core, 50) != 0; ++i) {
  }
}

TEST(MediaClock, SleepsWhileNothingNeedsItAndWakesOnTheFirstConnection) {
  testing::AlsaTestConfig alsa(testing::sine(600, 16000, 16000));
  MediaConfig cfg;  // 20 ms frames
  cfg.sndAutoCloseTime = 1;
  auto core = media::MediaCore::create(cfg);
  media::ConfBridge& bridge = core->bridge();
  EXPECT_EQ(ticksOver(*core, 300), 0u) << "a fresh endpoint";

  CountingPort a, b;
  const int sa = bridge.addPort(&a, bridge.format(), "a");
  const int sb = bridge.addPort(&b, bridge.format(), "b");
  EXPECT_EQ(ticksOver(*core, 300), 0u) << "ports without connections";

  bridge.connect(sa, sb);
  EXPECT_TRUE(ticksReach(*core, 10, 5000)) << "a connection wakes the clock";
  EXPECT_GE(b.frames.load(), 10);

  bridge.disconnect(sa, sb);
  settle(*core);
  EXPECT_EQ(ticksOver(*core, 300), 0u) << "the last connection gone";

  // A port whose time runs without connections (a call's stream) keeps the
  // clock going while it is in the bridge.
  {
    CountingPort stream(true);
    const int ss = bridge.addPort(&stream, bridge.format(), "stream");
    EXPECT_TRUE(ticksReach(*core, 10, 5000)) << "a port that needs the clock";
    bridge.removePort(ss);
    settle(*core);
    EXPECT_EQ(ticksOver(*core, 300), 0u) << "that port removed";
  }

  // An open sound device paces the clock until it closes (one second
  // without connections), then the clock sleeps again.
  bridge.connect(sa, core->devices().devicePortSlot());
  core->devices().ensureOpen();
  ASSERT_TRUE(core->devices().isOpen());
  bridge.disconnect(sa, core->devices().devicePortSlot());
  EXPECT_TRUE(ticksReach(*core, 10, 5000)) << "the open device";
  for (int i = 0; i < 40 && core->devices().isOpen(); ++i) sleepMs(50);
  EXPECT_FALSE(core->devices().isOpen());
  settle(*core);
  EXPECT_EQ(ticksOver(*core, 300), 0u) << "the device closed";

  // Removing ports while the clock sleeps does not wait for it.
  const auto t0 = Clock::now();
  bridge.removePort(sa);
  bridge.removePort(sb);
  EXPECT_LT(msSince(t0), 50);
}

// Runs fn in a child process; true when it finished with exit code 0 within
// the time limit (a hang is killed and reported).
bool finishesInChild(const std::function<void()>& fn, int limitMs) {
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    sleepMs(20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// A frame of 100 s: the next tick is always far away. Every API call that
// waits for the clock must still return promptly, asleep or running.
TEST(MediaClock, ApiCallsDoNotWaitForAFarAwayFrame) {
  const bool ok = finishesInChild(
      [] {
        MediaConfig cfg;
        cfg.clockRate = 8000;
        cfg.audioFramePtime = 100000;
        auto engine = core::createMediaEngine(cfg);
        AudDevManager& adm = engine->audDevManager();
        auto timed = [](const char* what, const std::function<void()>& op) {
          const auto t0 = Clock::now();
          op();
          EXPECT_LT(msSince(t0), 1500) << what;
        };
        timed("null device while asleep", [&] { adm.setNullDev(); });
        ToneGenerator a, b;
        timed("tone while asleep", [&] { a.createToneGenerator(8000, 1); });
        b.createToneGenerator(8000, 1);
        timed("connect", [&] { a.startTransmit(b); });
        sleepMs(100);  // the clock is awake now, waiting for its first frame
        timed("null device while running", [&] { adm.setNullDev(); });
        timed("disconnect", [&] { a.stopTransmit(b); });
        a.startTransmit(b);
        timed("remove a connected port while running", [&] {
          ToneGenerator gone;
          gone.createToneGenerator(8000, 1);
          gone.startTransmit(b);
        });
        timed("shut down while running", [&] { engine.reset(); });
      },
      10000);
  EXPECT_TRUE(ok) << "an API call hung or failed";
}

}  // namespace
}  // namespace sipstack
