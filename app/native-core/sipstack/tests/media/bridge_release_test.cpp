// Ports released from the bridge without waiting for the media clock: the
// bridge keeps each one until its removal is applied (by the next tick, or at
// once when nothing ticks), never asks it for a frame again, and lets its
// slot be taken by a new port straight away.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio_check.h"
#include "media/conf_bridge.h"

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
    EXPECT_TRUE(watch.expired());
    if (c.keptUntilTick) {
      EXPECT_EQ(raw->asked.load(), askedBefore);  // not asked in the tick that let it go
    }
    EXPECT_EQ(meanAbs(ear.received), 0.0);

    bridge.connect(pt, pe);
    bridge.tick();
    EXPECT_EQ(next.asked.load(), 1);
    EXPECT_GT(meanAbs(ear.received), 1000.0);

    bridge.releasePort(pt, nullptr);  // a second release of the slot's new port
    bridge.releasePort(pt, nullptr);  // and of an empty slot: nothing happens
    bridge.tick();
    EXPECT_EQ(next.asked.load(), 1);
  }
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
