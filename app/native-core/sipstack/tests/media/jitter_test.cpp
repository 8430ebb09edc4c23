// The jitter buffer with reordered, duplicated, late and lost packets, a
// sequence wrap, strays and new starts of the source (another SSRC, a jump
// of the numbering), and its adaptation to jitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/jitter_buffer.h"

namespace sipstack::media {
namespace {

// These tests feed a JitterBuffer hand-made one-byte packets and read it back as a string, so that
// order, loss and waiting can be compared at a glance. Packets go in through put() or passOver(),
// and one drain() step stands for one frame time of play-out. Each table case builds a fresh
// buffer, as the buffer carries its play-out point, source and counters from call to call. The
// order of puts and gets is therefore part of what is tested. The last test checks the conversion
// of millisecond settings into frames.
JitterSettings settings(unsigned init, unsigned minPre = 1, unsigned maxPre = 10, unsigned max = 20) {
  return {init, minPre, maxPre, max};
}

// Plays everything out: the payload's first byte for frames, 'L' for lost,
// '.' for empty.
std::string drain(JitterBuffer& jb, int gets) {
  std::string out;
  // Sixteen bytes is the slot size that each buffer in these tests is built with, so the largest
  // frame a slot holds fits.
  uint8_t buf[16];
  for (int i = 0; i < gets; ++i) {
    size_t len = 0;
    uint32_t ts = 0;
    switch (jb.get(buf, &len, &ts)) {
      case JitterBuffer::Get::kFrame: out += static_cast<char>(buf[0]); break;
      case JitterBuffer::Get::kLost: out += 'L'; break;
      case JitterBuffer::Get::kEmpty: out += '.'; break;
    }
  }
  return out;
}

constexpr uint32_t kSsrc = 0x5eed0001;

// The tag is the whole payload, so drain() can show which packet was played. Timestamps follow
// from the number, 160 units a packet: 10 gives 1600, 11 gives 1760. The result is the buffer's
// own answer, false for a packet it refused.
bool put(JitterBuffer& jb, uint16_t seq, char tag, uint32_t ssrc = kSsrc) {
  const uint8_t p = static_cast<uint8_t>(tag);
  return jb.put(ssrc, seq, seq * 160u, &p, 1);
}

TEST(JitterBuffer, PlaysInSequenceOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, char>> arrivals;
    std::string expected;  // 8 gets after all arrivals
  };
  // A gap is only called lost when something later is waiting: with 10, 11, 13 and 16 put, the
  // gets for 12, 14 and 15 give 'L', but after 16 the buffer is merely empty and gives '.'. In the
  // duplicated case the first copy wins, so 'x' and 'y' must not appear.
  const std::vector<Case> cases = {
      {"in order", {{10, 'a'}, {11, 'b'}, {12, 'c'}, {13, 'd'}}, "abcd...."},
      {"reordered", {{10, 'a'}, {12, 'c'}, {11, 'b'}, {14, 'e'}, {13, 'd'}}, "abcde..."},
      {"duplicated", {{10, 'a'}, {11, 'b'}, {11, 'x'}, {12, 'c'}, {12, 'y'}}, "abc....."},
      {"lost", {{10, 'a'}, {11, 'b'}, {13, 'd'}, {16, 'g'}}, "abLdLLg."},
      {"wrap", {{65534, 'a'}, {65535, 'b'}, {0, 'c'}, {1, 'd'}}, "abcd...."},
      {"older than the first", {{10, 'a'}, {9, 'z'}, {11, 'b'}, {12, 'c'}}, "abc....."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case has at least three packets to keep, which meets the prefetch of 3, so the first
    // get already plays.
    JitterBuffer jb(settings(3), 16);
    for (auto [seq, tag] : k.arrivals) put(jb, seq, tag);
    EXPECT_EQ(drain(jb, 8), k.expected);
  }
}

TEST(JitterBuffer, CountsDuplicatesAndLatePackets) {
  JitterBuffer jb(settings(2), 16);
  EXPECT_TRUE(put(jb, 100, 'a'));
  EXPECT_TRUE(put(jb, 101, 'b'));
  EXPECT_FALSE(put(jb, 101, 'b'));  // duplicate
  EXPECT_EQ(drain(jb, 2), "ab");
  EXPECT_FALSE(put(jb, 100, 'a'));  // already played: late
  EXPECT_FALSE(put(jb, 99, 'z'));   // late
  EXPECT_TRUE(put(jb, 102, 'c'));
  EXPECT_EQ(jb.stats().duplicate, 1u);
  EXPECT_EQ(jb.stats().late, 2u);
  const uint8_t big[32] = {};
  // Number 103 is next in sequence after 102, so neither lateness nor duplication can explain the
  // refusal: 32 bytes simply exceed the 16-byte slot.
  EXPECT_FALSE(jb.put(kSsrc, 103, 0, big, sizeof(big)));  // larger than a slot
}

TEST(JitterBuffer, WaitsForThePrefetchThenPlays) {
  JitterBuffer jb(settings(3), 16);
  put(jb, 1, 'a');
  // A get during the wait must not use up a number: after two empty gets 'a' is still the first
  // frame played.
  EXPECT_EQ(drain(jb, 1), ".");
  put(jb, 2, 'b');
  EXPECT_EQ(drain(jb, 1), ".");
  put(jb, 3, 'c');
  EXPECT_EQ(drain(jb, 1), "a");
}

// Packets put and played in turn: each case's steps, then what the gets
// gave and the counts. One source (A) plays; another SSRC (B), a stray
// packet or a jump of the numbering either leaves it alone or, when the
// next packet follows it in sequence, starts play-out again from there.
TEST(JitterBuffer, FollowsOneSourceUntilAnotherStartsInSequence) {
  constexpr uint32_t A = kSsrc, B = 0x5eed0002;
  struct Step {
    uint32_t ssrc;  // 0: a get
    uint16_t seq;
    char tag;
  };
  // SSRC 0 marks a get, so no packet in the table may use it as its source.
  const Step get{0, 0, 0};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string played;
    // A packet that starts a new run is first counted as a stray, and the one following it makes
    // the reset. With 5000, 5001, 5002 after 'a', 'x' is the stray, play-out restarts at 'y', and
    // the waiting 'b' is dropped: "ayz.", one stray, one reset.
    uint64_t late, strays, resets;
  };
  // The distances matter. After 10 is played the next number is 11, so with a capacity of 20 the
  // packet 31 is the first beyond the window 11 to 30. Being 81 behind (120 against 201) is late,
  // while 65000, which is 547 behind 11 across the wrap, is a stray.
  const std::vector<Case> cases = {
      {"small reordering is played in order",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 13, 'd'}, {A, 12, 'c'}, get, get, get, get},
       "abcd.", 0, 0, 0},
      {"a packet behind the play-out point is late",
       {{A, 10, 'a'}, {A, 12, 'c'}, get, get, {A, 11, 'x'}, {A, 13, 'd'}, get, get, get},
       "aLcd.", 1, 0, 0},
      {"two in sequence a little behind are late, not a new start",
       {{A, 200, 'a'}, {A, 201, 'b'}, get, {A, 120, 'x'}, {A, 121, 'y'}, {A, 202, 'c'}, get, get, get},
       "abc.", 2, 0, 0},
      {"one stray far ahead leaves play-out alone",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 5000, 'x'}, {A, 12, 'c'}, get, get, get},
       "abc.", 0, 1, 0},
      {"one stray just past the capacity leaves play-out alone",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 31, 'x'}, {A, 12, 'c'}, get, get, get},
       "abc.", 0, 1, 0},
      {"one stray far behind leaves play-out alone",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 65000, 'x'}, {A, 12, 'c'}, get, get, get},
       "abc.", 0, 1, 0},
      {"one stray of another SSRC leaves play-out alone",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {B, 12, 'x'}, {A, 12, 'c'}, get, get, get},
       "abc.", 0, 1, 0},
      {"strays in sequence, each after a packet of the source, leave it alone",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {B, 700, 'x'}, {A, 12, 'c'}, {B, 701, 'y'}, {A, 13, 'd'}, {B, 702, 'z'},
        get, get, get, get},
       "abcd.", 0, 3, 0},
      {"two in sequence far ahead start again from the second",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 5000, 'x'}, {A, 5001, 'y'}, {A, 5002, 'z'}, get, get, get},
       "ayz.", 0, 1, 1},
      {"two in sequence 10,000 behind start again from the second",
       {{A, 20000, 'a'}, {A, 20001, 'b'}, get, {A, 10000, 'x'}, {A, 10001, 'y'}, {A, 10002, 'z'}, get, get, get},
       "ayz.", 0, 1, 1},
      {"another SSRC 3000 behind starts again, and back",
       {{A, 3010, 'a'}, {A, 3011, 'b'}, get, {B, 10, 'x'}, {B, 11, 'y'}, {B, 12, 'z'}, get, get,
        {A, 3020, 'p'}, {A, 3021, 'q'}, {A, 3022, 'r'}, get, get, get},
       "ayzqr.", 0, 2, 2},
      {"another SSRC a little behind starts again, not late",
       {{A, 200, 'a'}, {A, 201, 'b'}, get, {B, 150, 'x'}, {B, 151, 'y'}, {B, 152, 'z'}, get, get, get},
       "ayz.", 0, 1, 1},
      {"another SSRC whose numbering runs on starts again",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {B, 12, 'x'}, {B, 13, 'y'}, {B, 14, 'z'}, get, get, get},
       "ayz.", 0, 1, 1},
      // 'T': a telephone-event's number, passed over.
      {"telephone-events in the audio's numbering are passed over, not concealed",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 12, 'T'}, {A, 13, 'T'}, get, get, {A, 14, 'T'}, {A, 15, 'T'}, get,
        {A, 16, 'g'}, {A, 17, 'h'}, get, get, get, get},
       "ab..gh..", 0, 0, 0},
      {"a digit's numbers still to come are passed over when they come",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 14, 'T'}, {A, 12, 'T'}, {A, 13, 'T'}, {A, 15, 'e'}, get, get, get},
       "abe.", 0, 0, 0},
      {"telephone-events of another SSRC or numbering change nothing",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {B, 12, 'T'}, {A, 40000, 'T'}, {A, 40001, 'T'}, {A, 12, 'c'}, get, get, get},
       "abc.", 0, 0, 0},
      {"telephone-events never start play-out",
       {{A, 10, 'T'}, {A, 11, 'T'}, get, {A, 12, 'c'}, {A, 13, 'd'}, get, get, get},
       ".cd.", 0, 0, 0},
      {"audio of a number passed over still takes its place",
       {{A, 10, 'a'}, {A, 11, 'b'}, get, {A, 12, 'T'}, {A, 12, 'c'}, {A, 13, 'd'}, get, get, get, get},
       "abcd.", 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // With a prefetch of 2, the two audio packets that open the cases are enough for the first get
    // to play.
    JitterBuffer jb(settings(2, 1, 10, 20), 16);
    std::string played;
    for (const Step& step : k.steps) {
      if (step.ssrc == 0) {
        played += drain(jb, 1);
      } else if (step.tag == 'T') {
        // Only the source and number are given, as there is no audio to store. A number passed
        // over yields no 'L' and, from another source, counts as no stray.
        jb.passOver(step.ssrc, step.seq);
      } else {
        put(jb, step.seq, step.tag, step.ssrc);
      }
    }
    EXPECT_EQ(played, k.played);
    EXPECT_EQ(jb.stats().late, k.late);
    EXPECT_EQ(jb.stats().strays, k.strays);
    EXPECT_EQ(jb.stats().resets, k.resets);
  }
}

// Play-out from a reset takes the next packet of any source and numbering.
TEST(JitterBuffer, AResetTakesTheNextPacketAsTheStart) {
  JitterBuffer jb(settings(1), 16);
  put(jb, 10, 'a');
  EXPECT_EQ(drain(jb, 1), "a");
  jb.reset();
  put(jb, 40000, 'x', 0x5eed0003);
  put(jb, 40001, 'y', 0x5eed0003);
  EXPECT_EQ(drain(jb, 3), "xy.");
  // Without the reset, 40000 from a new SSRC would have been a stray and 'x' would not have been
  // played.
  EXPECT_EQ(jb.stats().strays, 0u);
  EXPECT_EQ(jb.stats().resets, 1u);
}

TEST(JitterBuffer, AdaptsItsDelayToTheJitter) {
  JitterBuffer jb(settings(1, 1, 8, 20), 16);
  uint16_t seq = 0;
  // Jittered arrival: packet k arrives 0-5 frame times late. Underflows
  // make the buffer keep more.
  std::vector<std::vector<uint16_t>> arrivals(220);
  // A fixed seed gives the same arrival pattern on each run. The high bits are used for the delay
  // because the low bits of such a generator repeat quickly.
  uint32_t rng = 12345;
  for (uint16_t k = 0; k < 200; ++k) {
    rng = rng * 1103515245u + 12345u;
    arrivals[k + (rng >> 16) % 6].push_back(k);
  }
  for (int t = 0; t < 220; ++t) {
    for (uint16_t k : arrivals[t]) put(jb, k, 'p');
    drain(jb, 1);
  }
  // Carries on right after the last jittered packet, 199, so the buffer sees one unbroken
  // numbering rather than a jump.
  seq = 200;
  EXPECT_GT(jb.stats().underflows, 0u);
  const unsigned raised = jb.prefetch();
  EXPECT_GT(raised, 1u);
  EXPECT_LE(raised, 8u);
  const auto underflowsAfterBursts = jb.stats().underflows;

  // Steady arrival: the target comes back down and the extra packets are
  // dropped, so the delay shrinks.
  for (int t = 0; t < 2000; ++t) {
    put(jb, seq++, 'p');
    drain(jb, 1);
  }
  EXPECT_LT(jb.prefetch(), raised);
  // Checks the packets really held, since a lower target alone would not shorten the delay.
  EXPECT_LE(jb.level(), jb.prefetch() + 2);
  EXPECT_EQ(jb.stats().underflows, underflowsAfterBursts);

  // Silence suppression: gaps between talk spurts (marked) are not jitter.
  const unsigned settled = jb.prefetch();
  for (int spurt = 0; spurt < 10; ++spurt) {
    for (int i = 0; i < 20; ++i) {
      const uint8_t p = 'p';
      // Calls the buffer directly because the helper passes no mark. Number and timestamp run on
      // across the silence, so the mark on a spurt's first packet is the only sign of the gap in
      // what is passed.
      jb.put(kSsrc, seq, seq * 160u, &p, 1, i == 0);
      ++seq;
      drain(jb, 1);
    }
    // Twenty gets with nothing arriving outlast the few packets held, so the buffer runs dry
    // between spurts.
    drain(jb, 20);
  }
  EXPECT_EQ(jb.prefetch(), settled);
}

TEST(JitterBuffer, SettingsFromMilliseconds) {
  struct Case {
    int init, minPre, maxPre, max;
    unsigned ptime;
    JitterSettings expected;
  };
  // A value of -1 leaves the setting to its default, which depends on the packet time: the maximum
  // is 25 frames at 20 ms but 16 at 30 ms. Given values are divided by the packet time, 100 ms at
  // 20 ms being 5 frames, and an initial 0 comes out as the minimum of 1.
  const Case cases[] = {
      {-1, -1, -1, -1, 20, {3, 1, 20, 25}},
      {100, 40, 200, 400, 20, {5, 2, 10, 20}},
      {500, 40, 200, 400, 20, {10, 2, 10, 20}},  // init above maxPre is clamped
      {0, 20, 60, 200, 20, {1, 1, 3, 10}},
      {60, -1, -1, -1, 30, {2, 1, 12, 16}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.init << "/" << k.minPre << "/" << k.maxPre << "/" << k.max << " @" << k.ptime);
    const JitterSettings s = jitterSettingsFromMs(k.init, k.minPre, k.maxPre, k.max, k.ptime);
    EXPECT_EQ(s.initFrames, k.expected.initFrames);
    EXPECT_EQ(s.minPre, k.expected.minPre);
    EXPECT_EQ(s.maxPre, k.expected.maxPre);
    EXPECT_EQ(s.maxFrames, k.expected.maxFrames);
  }
}

}  // namespace
}  // namespace sipstack::media
