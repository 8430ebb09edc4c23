// The conference bridge driven by hand (no clock thread): directed
// connections, saturating sums, levels, rate and channel conversion, ports
// removed while connected.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio_check.h"
#include "media/conf_bridge.h"
#include "sipstack/error.h"

namespace sipstack::media {
namespace {

using sipstack::testing::dominantTone;
using sipstack::testing::goertzel;
using sipstack::testing::meanAbs;

// A port that plays a sine (or a constant) and keeps what it receives.
class TestPort : public BridgePort {
 public:
  TestPort(unsigned rate, unsigned channels) : rate_(rate), channels_(channels) {}
  // The sample counter is not reset here, so a tone chosen later goes on from the current count
  // instead of from phase zero.
  void playSine(double freq, double amp) {
    freq_ = freq;
    amp_ = amp;
    constant_ = false;
  }
  void playConstant(int16_t v) {
    value_ = v;
    constant_ = true;
  }
  // `samples` counts every channel: a stereo request for 640 holds 320 frames, and each frame gets
  // the same value on both channels. Returning false leaves `out` unwritten, which is how a port
  // with nothing chosen, used as a sink, stays without sound.
  bool getFrame(int16_t* out, size_t samples) override {
    if (!constant_ && freq_ == 0.0) return false;
    // n_ outlives the call so that the sine has no jump between frames: after a first mono request
    // for 320 samples, the next one starts at n_ = 320. A restart at 0 would click and smear the
    // tone the tests look for.
    for (size_t i = 0; i < samples / channels_; ++i, ++n_) {
      const int16_t v = constant_ ? value_
                                  : static_cast<int16_t>(std::lrint(amp_ * std::sin(2.0 * M_PI * freq_ * n_ / rate_)));
      for (unsigned c = 0; c < channels_; ++c) out[i * channels_ + c] = v;
    }
    return true;
  }
  // Frames pile up over all ticks, so a test that wants only later ones clears `received` first.
  void putFrame(const int16_t* in, size_t samples) override { received.insert(received.end(), in, in + samples); }
  // First channel of what arrived after `skip` samples.
  std::vector<int16_t> mono(size_t skipFrames = 0) const {
    std::vector<int16_t> out;
    // The skip is in frames, not samples: skipping 4410 of a stereo port starts at index 8820. The
    // bound drops an incomplete last frame, and a skip past the end gives an empty result.
    for (size_t i = skipFrames * channels_; i + channels_ <= received.size(); i += channels_) out.push_back(received[i]);
    return out;
  }
  std::vector<int16_t> received;

 private:
  unsigned rate_, channels_;
  double freq_ = 0.0, amp_ = 0.0;
  bool constant_ = false;
  int16_t value_ = 0;
  uint64_t n_ = 0;
};

BridgeConfig config(unsigned rate = 16000, unsigned channels = 1) {
  BridgeConfig c;
  c.clockRate = rate;
  c.channels = channels;
  c.ptimeMs = 20;
  c.maxPorts = 16;
  return c;
}

// Media time moves only here: with 20 ms frames, 50 ticks are one second however fast they run.
void ticks(ConfBridge& b, int n) {
  for (int i = 0; i < n; ++i) b.tick();
}

TEST(ConfBridge, ConnectionsAreDirectedAndTakeEffectAtTheNextFrame) {
  ConfBridge bridge(config());
  TestPort a(16000, 1), b(16000, 1), c(16000, 1);
  a.playSine(440, 8000);
  b.playSine(1000, 8000);
  const int pa = bridge.addPort(&a, {16000, 1}, "a");
  const int pb = bridge.addPort(&b, {16000, 1}, "b");
  const int pc = bridge.addPort(&c, {16000, 1}, "c");
  EXPECT_NE(pa, pb);
  EXPECT_NE(pb, pc);
  EXPECT_NE(pa, pc);

  bridge.connect(pa, pb);  // a -> b only
  ticks(bridge, 10);
  EXPECT_TRUE(dominantTone(b.mono(), 440, 16000));
  EXPECT_EQ(meanAbs(a.mono()), 0.0) << "b must not reach a";
  EXPECT_EQ(meanAbs(c.mono()), 0.0);
  EXPECT_EQ(bridge.connectionCount(pa), 1u);
  EXPECT_EQ(bridge.portInfo(pa).listeners, std::vector<int>{pb});

  bridge.connect(pb, pa);  // now both ways
  bridge.connect(pa, pb);  // repeated connect is harmless
  // Without this, the 440 Hz frames of the first ten ticks could hide a connection broken by the
  // repeated connect.
  b.received.clear();
  ticks(bridge, 10);
  EXPECT_TRUE(dominantTone(a.mono(), 1000, 16000));
  EXPECT_TRUE(dominantTone(b.mono(), 440, 16000));

  bridge.disconnect(pa, pb);
  bridge.disconnect(pa, pb);  // no connection: not an error
  // Cleared after the disconnect, so the very next frame must already be silent.
  b.received.clear();
  ticks(bridge, 5);
  EXPECT_EQ(meanAbs(b.mono()), 0.0);
  EXPECT_THROW(bridge.connect(pa, 15), Error);
}

TEST(ConfBridge, SumsSaturateInsteadOfWrapping) {
  struct Case {
    int16_t a, b;
    int16_t expected;
  };
  // 30000 + 30000 is 60000 and clamps to 32767, where wrapping to 16 bits would give -5536. The
  // last two rows fit the range and must come out exact.
  const Case cases[] = {{30000, 30000, 32767}, {-30000, -30000, -32768}, {1000, -400, 600}, {32767, -32768, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.a << " + " << k.b);
    ConfBridge bridge(config());
    TestPort a(16000, 1), b(16000, 1), sink(16000, 1);
    a.playConstant(k.a);
    b.playConstant(k.b);
    const int pa = bridge.addPort(&a, {16000, 1}, "a");
    const int pb = bridge.addPort(&b, {16000, 1}, "b");
    const int ps = bridge.addPort(&sink, {16000, 1}, "sink");
    bridge.connect(pa, ps);
    bridge.connect(pb, ps);
    ticks(bridge, 2);
    // Checked first because the loop below would pass on an empty recording. At 16 kHz this is 2 *
    // 320 = 640 samples.
    ASSERT_EQ(sink.received.size(), 2 * bridge.samplesPerFrame());
    for (int16_t v : sink.received) ASSERT_EQ(v, k.expected);
  }
}

TEST(ConfBridge, LevelsScaleAndSaturate) {
  struct Case {
    float rx, tx;
    int16_t in;
    int16_t expected;
  };
  // Expected is in * rx * tx, clamped: 10000 * 2 * 2 = 40000 gives 32767, and -1000 * 1 * 2 gives
  // -2000.
  const Case cases[] = {
      {1.0f, 1.0f, 1000, 1000}, {0.0f, 1.0f, 1000, 0},       {0.5f, 1.0f, 1000, 500},
      {4.0f, 1.0f, 1000, 4000}, {4.0f, 1.0f, 20000, 32767}, {1.0f, 0.0f, 1000, 0},
      {1.0f, 2.0f, -1000, -2000}, {2.0f, 2.0f, 10000, 32767},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "rx " << k.rx << " tx " << k.tx << " in " << k.in);
    ConfBridge bridge(config());
    TestPort src(16000, 1), sink(16000, 1);
    src.playConstant(k.in);
    const int ps = bridge.addPort(&src, {16000, 1}, "src");
    const int pd = bridge.addPort(&sink, {16000, 1}, "sink");
    bridge.connect(ps, pd);
    bridge.setRxLevel(ps, k.rx);
    bridge.setTxLevel(pd, k.tx);
    // One tick is enough, since the connection and both levels queued before it apply to its
    // frame.
    ticks(bridge, 1);
    ASSERT_FALSE(sink.received.empty());
    EXPECT_EQ(sink.received.back(), k.expected);
  }
  ConfBridge bridge(config());
  TestPort p(16000, 1);
  const int id = bridge.addPort(&p, {16000, 1}, "p");
  EXPECT_THROW(bridge.setRxLevel(id, -0.1f), Error);
  // NaN compares false with everything, so a plain "less than zero" test would let it through.
  EXPECT_THROW(bridge.setTxLevel(id, NAN), Error);
}

TEST(ConfBridge, ConvertsRatesAndChannelsAtThePortEdge) {
  struct Case {
    unsigned bridgeRate, srcRate, srcCh, sinkRate, sinkCh;
  };
  const Case cases[] = {
      {16000, 8000, 1, 48000, 1}, {16000, 44100, 1, 8000, 1}, {16000, 48000, 2, 44100, 2},
      {8000, 16000, 1, 8000, 1},  {48000, 8000, 1, 16000, 2}, {44100, 48000, 1, 8000, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "bridge " << k.bridgeRate << " src " << k.srcRate << "/" << k.srcCh << " sink "
                                    << k.sinkRate << "/" << k.sinkCh);
    ConfBridge bridge(config(k.bridgeRate));
    TestPort src(k.srcRate, k.srcCh), sink(k.sinkRate, k.sinkCh);
    src.playSine(1000, 10000);
    const int ps = bridge.addPort(&src, {k.srcRate, k.srcCh}, "src");
    const int pd = bridge.addPort(&sink, {k.sinkRate, k.sinkCh}, "sink");
    bridge.connect(ps, pd);
    ticks(bridge, 50);  // one second
    // Leaves out the first tenth of a second (4800 frames at 48 kHz), so that the resampler's
    // start-up does not disturb the tone check.
    const auto got = sink.mono(k.sinkRate / 10);
    // The sink gets a second's worth of samples at its own rate (give or take
    // the resampler's start-up), and the tone survives.
    EXPECT_NEAR(static_cast<double>(sink.received.size()) / k.sinkCh, k.sinkRate, k.sinkRate * 0.01);
    EXPECT_TRUE(dominantTone(got, 1000, k.sinkRate));
    // A sine with a peak of 10000 has a mean magnitude near 6370; the bound leaves room for
    // conversion losses but catches a badly weakened tone.
    EXPECT_GT(meanAbs(got), 4000.0);
  }
}

TEST(ConfBridge, RemovingAConnectedPortLeavesTheOthersRunning) {
  ConfBridge bridge(config());
  // On the heap so that the test can destroy it while the bridge lives on.
  auto a = std::make_unique<TestPort>(16000, 1);
  TestPort b(16000, 1), c(16000, 1);
  a->playSine(440, 8000);
  b.playSine(1000, 8000);
  const int pa = bridge.addPort(a.get(), {16000, 1}, "a");
  const int pb = bridge.addPort(&b, {16000, 1}, "b");
  const int pc = bridge.addPort(&c, {16000, 1}, "c");
  bridge.connect(pa, pc);
  bridge.connect(pb, pc);
  // Makes `a` a listener as well as a source, so its removal has to clear connections in both
  // directions.
  bridge.connect(pc, pa);
  ticks(bridge, 3);

  bridge.removePort(pa);
  a.reset();  // the bridge must not touch it any more
  // The first three ticks contained 440 Hz, which would fail the check for its absence.
  c.received.clear();
  ticks(bridge, 10);
  EXPECT_TRUE(dominantTone(c.mono(), 1000, 16000));
  EXPECT_LT(goertzel(c.mono(), 440, 16000), 1e-6);
  // Connections count on either side: c had a to c, b to c and c to a, and only b to c is left.
  EXPECT_EQ(bridge.connectionCount(pc), 1u);
  EXPECT_FALSE(bridge.hasPort(pa));
  EXPECT_THROW(bridge.connect(pb, pa), Error);
  bridge.removePort(pa);  // twice: nothing happens

  // The slot is free for a new port, which starts unconnected.
  TestPort d(16000, 1);
  const int pd = bridge.addPort(&d, {16000, 1}, "d");
  ticks(bridge, 2);
  // The count matters beside the silence check: c plays nothing, so a leftover connection from c
  // would not be heard.
  EXPECT_EQ(bridge.connectionCount(pd), 0u);
  EXPECT_EQ(meanAbs(d.mono()), 0.0);
}

TEST(ConfBridge, TooManyPortsIsAnError) {
  BridgeConfig c = config();
  c.maxPorts = 3;
  ConfBridge bridge(c);
  TestPort p(16000, 1);
  // The same object takes a new slot each time, so the limit is on slots, not on distinct ports. A
  // throw here, before the limit is passed, fails the test because it is outside the try.
  for (int i = 0; i < 3; ++i) bridge.addPort(&p, {16000, 1}, "p");
  try {
    bridge.addPort(&p, {16000, 1}, "p");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kETooMany);
  }
}

}  // namespace
}  // namespace sipstack::media
