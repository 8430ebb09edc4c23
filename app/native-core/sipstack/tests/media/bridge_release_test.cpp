// Ports released from the bridge without waiting for the media clock: the
// bridge keeps each one until its removal is applied (by the next tick, or at
// once when nothing ticks), never asks it for a frame again, and lets its
// slot be taken by a new port straight away. The tick frees none of them and
// allocates nothing: an API thread frees them afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio_check.h"
#include "media/conf_bridge.h"

// Allocations and frees of C++ objects on a thread while it counts them (the
// bridge's runtimes, rate converters and ports are C++ objects).
namespace {
thread_local bool tCounting = false;
thread_local size_t tNews = 0, tDeletes = 0;
void countedFree(void* p) {
  if (p && tCounting) ++tDeletes;
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  if (tCounting) ++tNews;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }

namespace sipstack::media {
namespace {

using sipstack::testing::meanAbs;

// A port that gives a constant and counts the frames it was asked for.
class ConstantPort : public BridgePort {
 public:
  explicit ConstantPort(int16_t value) : value_(value) {}
  bool getFrame(int16_t* out, size_t samples) override {
    ++asked;
    std::fill(out, out + samples, value_);
    return true;
  }
  void putFrame(const int16_t* in, size_t samples) override { received.assign(in, in + samples); }
  std::atomic<int> asked{0};
  std::vector<int16_t> received;

 private:
  int16_t value_;
};

BridgeConfig config() {
  BridgeConfig c;
  c.clockRate = 8000;
  c.channels = 1;
  c.ptimeMs = 20;
  c.maxPorts = 4;
  return c;
}

TEST(ConfBridgeRelease, ThePortLivesUntilItsRemovalIsApplied) {
  struct Case {
    const char* name;
    bool clockAttached;
    bool keptUntilTick;  // else dropped within releasePort()
  };
  const Case cases[] = {
      {"a clock ticks the bridge", true, true},
      {"nothing ticks the bridge", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfBridge bridge(config());
    bridge.setClockAttached(c.clockAttached);
    auto tone = std::make_shared<ConstantPort>(3000);
    // At 16 kHz, so that its slot has rate converters to free as well.
    ConstantPort ear(0);
    const int pt = bridge.addPort(tone.get(), {16000, 1}, "tone");
    const int pe = bridge.addPort(&ear, {8000, 1}, "ear");
    bridge.connect(pt, pe);
    bridge.tick();
    bridge.tick();
    EXPECT_GT(meanAbs(ear.received), 1000.0);

    std::weak_ptr<ConstantPort> watch = tone;
    ConstantPort* raw = tone.get();
    bridge.releasePort(pt, std::move(tone));
    EXPECT_FALSE(bridge.hasPort(pt));
    EXPECT_EQ(bridge.connectionCount(pe), 0u);
    EXPECT_EQ(watch.expired(), !c.keptUntilTick);
    const int askedBefore = c.keptUntilTick ? raw->asked.load() : 0;

    // The slot is free at once; the new port starts unconnected.
    ConstantPort next(-2000);
    EXPECT_EQ(bridge.addPort(&next, {8000, 1}, "next"), pt);
    bridge.tick();
    // The tick let go of it but left it for an API thread to free.
    EXPECT_EQ(watch.expired(), !c.keptUntilTick);
    if (c.keptUntilTick) {
      EXPECT_EQ(raw->asked.load(), askedBefore);  // not asked in the tick that let it go
    }
    EXPECT_EQ(meanAbs(ear.received), 0.0);

    bridge.connect(pt, pe);
    bridge.tick();
    EXPECT_EQ(next.asked.load(), 1);
    EXPECT_GT(meanAbs(ear.received), 1000.0);

    bridge.releasePort(pt, nullptr);  // a second release of the slot's new port
    EXPECT_TRUE(watch.expired()) << "the next release frees what the tick let go of";
    bridge.releasePort(pt, nullptr);  // and of an empty slot: nothing happens
    bridge.tick();
    EXPECT_EQ(next.asked.load(), 1);
  }
}

// A port that gives a constant without allocating, and tells on which thread
// it was freed.
class WatchedPort : public BridgePort {
 public:
  WatchedPort(std::thread::id* freedOn, bool* freedCounting) : freedOn_(freedOn), freedCounting_(freedCounting) {}
  ~WatchedPort() override {
    *freedOn_ = std::this_thread::get_id();
    *freedCounting_ = tCounting;
  }
  bool getFrame(int16_t* out, size_t samples) override {
    std::fill(out, out + samples, int16_t{3000});
    return true;
  }
  void putFrame(const int16_t*, size_t) override {}

 private:
  std::thread::id* freedOn_;
  bool* freedCounting_;
};

// The media clock's thread ticks while the API changes the bridge between
// its frames: no tick allocates or frees, whatever was changed (a released
// port and its rate converters included, and a queue of changes longer than
// the room the bridge starts with). The API thread that comes next frees the
// released port.
TEST(ConfBridgeRelease, TheClockThreadNeitherAllocatesNorFrees) {
  ConfBridge bridge(config());
  bridge.setClockAttached(true);
  // One tick on a thread of its own, counting from the tick's start to its end.
  auto tickOnClockThread = [&bridge](const char* after) {
    size_t news = 0, deletes = 0;
    std::thread([&] {
      tCounting = true;
      bridge.tick();
      tCounting = false;
      news = tNews;
      deletes = tDeletes;
    }).join();
    EXPECT_EQ(news, 0u) << "allocations in the tick after " << after;
    EXPECT_EQ(deletes, 0u) << "frees in the tick after " << after;
  };

  std::thread::id freedOn;
  bool freedCounting = false;
  auto tone = std::make_shared<WatchedPort>(&freedOn, &freedCounting);
  std::weak_ptr<WatchedPort> watch = tone;
  ConstantPort ear(0), other(100);
  ear.received.reserve(4096);  // its putFrame allocates nothing then
  other.received.reserve(4096);
  // At 16 kHz on an 8 kHz bridge: its slot has rate converters.
  const int pt = bridge.addPort(tone.get(), {16000, 1}, "tone");
  const int pe = bridge.addPort(&ear, {8000, 1}, "ear");
  bridge.connect(pt, pe);
  tickOnClockThread("an add and a connection");
  tickOnClockThread("nothing");
  EXPECT_GT(meanAbs(ear.received), 1000.0);

  bridge.setRxLevel(pt, 0.5f);
  bridge.setTxLevel(pe, 2.0f);
  bridge.disconnect(pt, pe);
  bridge.connect(pt, pe);
  tickOnClockThread("level changes and a reconnection");

  // More changes than the queue has room for at first, applied in order: the
  // connection that came first, then the levels.
  bridge.disconnect(pt, pe);
  tickOnClockThread("a disconnection");
  EXPECT_EQ(meanAbs(ear.received), 0.0);
  bridge.connect(pt, pe);
  for (int i = 0; i < 3000; ++i) bridge.setTxLevel(pe, static_cast<float>(i % 4) / 2.0f);  // 1.5 last
  tickOnClockThread("3000 level changes");
  EXPECT_NEAR(meanAbs(ear.received), 3000 * 0.5 * 1.5, 100);

  bridge.releasePort(pt, std::move(tone));
  tickOnClockThread("a release");
  EXPECT_FALSE(watch.expired()) << "freed in the tick";
  EXPECT_EQ(meanAbs(ear.received), 0.0);

  // The next API call frees it, on its own thread.
  EXPECT_GE(bridge.addPort(&other, {8000, 1}, "other"), 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(freedOn, std::this_thread::get_id());
  EXPECT_FALSE(freedCounting);
  tickOnClockThread("an add");
}

TEST(ConfBridgeRelease, PortsReleasedBeforeTheBridgeEndsAreDropped) {
  std::weak_ptr<ConstantPort> watch;
  {
    ConfBridge bridge(config());
    bridge.setClockAttached(true);
    auto tone = std::make_shared<ConstantPort>(3000);
    watch = tone;
    const int slot = bridge.addPort(tone.get(), {8000, 1}, "tone");
    bridge.releasePort(slot, std::move(tone));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sipstack::media
