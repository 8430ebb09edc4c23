// The rule by which a call's stream takes media from another sender than
// the remote its offer/answer named (latching), on schedules of packets: a
// candidate with a run in the remote's silence is latched onto, a remote
// that keeps sending never loses its place, and the run's conditions
// (numbering, SSRC, payload type, the silence) each hold it back. And the
// check of RTCP packets that a candidate of RTCP must send.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/source_latch.h"

namespace sipstack::media {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint64_t kRemote = 1ULL << 48 | 0x7f0000010fa0ULL;  // 127.0.0.1:4000

uint64_t sender(char who) { return who == 'R' ? kRemote : 1ULL << 48 | 0x7f0000020000ULL | static_cast<uint8_t>(who); }

struct Sent {
  int64_t ms;
  char who;  // 'R': the remote; 'A', 'B', ...: others
  bool eligible;
  uint32_t ssrc;
  uint16_t seq;
};

// `count` packets of `who`, `burst` at a time every `everyMs`, numbered on
// from seq (every packet eligible unless `ineligibleAt` names its index).
std::vector<Sent> stream(char who, int64_t fromMs, int64_t everyMs, int count, int burst = 1, uint32_t ssrc = 7,
                         uint16_t seq = 65530, int ineligibleAt = -1) {
  std::vector<Sent> out;
  for (int i = 0; i < count; ++i)
    out.push_back({fromMs + everyMs * (i / burst), who, i != ineligibleAt, ssrc, static_cast<uint16_t>(seq + i)});
  return out;
}

std::vector<Sent> merged(std::vector<std::vector<Sent>> parts) {
  std::vector<Sent> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::stable_sort(all.begin(), all.end(), [](const Sent& a, const Sent& b) { return a.ms < b.ms; });
  return all;
}

struct Outcome {
  int64_t latchedAtMs = -1;  // the first latch
  char to = 0;
  std::string misjudged;  // a packet taken or dropped against the rule
};

// Names the remote at 0 ms (or nobody) and offers the packets in turn.
Outcome play(const SourceLatch::Rule& rule, const std::vector<Sent>& packets, bool named = true) {
  SourceLatch latch(rule);
  latch.name(named ? kRemote : 0, 0);
  Outcome o;
  char remote = named ? 'R' : 0;
  for (const Sent& s : packets) {
    const auto v = latch.offer({sender(s.who), s.ms * kMs, s.eligible, s.ssrc, s.seq});
    const bool fromRemote = s.who == remote;
    if (v.take == SourceLatch::Take::kLatched) {
      if (o.latchedAtMs < 0) {
        o.latchedAtMs = s.ms;
        o.to = s.who;
      }
      if (v.was != (remote ? sender(remote) : 0)) o.misjudged += "latched away from the wrong one; ";
      remote = s.who;
    } else if ((v.take == SourceLatch::Take::kRemote) != fromRemote) {
      o.misjudged += std::string(1, s.who) + " at " + std::to_string(s.ms) + " ms; ";
    }
  }
  if (remote && latch.remote() != sender(remote)) o.misjudged += "remote() is not the last one latched onto; ";
  return o;
}

TEST(SourceLatch, ACandidateIsLatchedOntoOnlyByARunInTheRemotesSilence) {
  const auto rtp = SourceLatch::kRtp;
  struct Case {
    const char* name;
    std::vector<Sent> packets;
    bool named;
    int64_t latchedAtMs;  // -1: never
    char to;
  };
  const Case cases[] = {
      // The silence counts from the naming: packets before 300 ms are not
      // counted, the tenth one from 300 ms on latches.
      {"a far end that never sends from its announced port", stream('A', 0, 20, 50), true, 480, 'A'},
      {"the remote sends first: nobody else", merged({stream('R', 100, 20, 50), stream('A', 0, 20, 50)}), true, -1, 0},
      {"the remote stops: a candidate after 300 ms of silence and its run",
       merged({stream('R', 0, 20, 10), stream('A', 0, 20, 100)}), true, 180 + 300 + 180, 'A'},
      {"the remote's gaps stay under 300 ms", merged({stream('R', 0, 290, 12), stream('A', 0, 3, 1000)}), true, -1, 0},
      {"the remote in bursts of 5 every 100 ms, a third party at 300/s in sequence",
       merged({stream('R', 0, 100, 500, 5), stream('B', 50, 3, 3000, 1, 9, 100)}), true, -1, 0},
      {"nine in sequence", stream('A', 300, 20, 9), true, -1, 0},
      {"a gap in the numbering starts the run again",
       merged({stream('A', 300, 20, 5), stream('A', 400, 20, 10, 1, 7, 40000)}), true, 400 + 9 * 20, 'A'},
      {"another SSRC starts the run again",
       merged({stream('A', 300, 20, 5), stream('A', 400, 20, 10, 1, 8, 65535)}), true, 400 + 9 * 20, 'A'},
      {"a packet of another payload type breaks the run", stream('A', 300, 20, 18, 1, 7, 65530, 4), true,
       300 + 14 * 20, 'A'},
      {"nobody named: nobody taken, nobody latched onto", stream('A', 0, 20, 100), false, -1, 0},
      // Five senders in turn, each in sequence: four are tracked, the fifth
      // waits for a place (so that none of them pushes the others out).
      {"more candidates than places",
       merged({stream('E', 300, 20, 40, 1, 11), stream('A', 304, 20, 40), stream('B', 308, 20, 40, 1, 8),
               stream('C', 312, 20, 40, 1, 9), stream('D', 316, 20, 40, 1, 10)}),
       true, 300 + 9 * 20, 'E'},
      {"a place frees once its sender falls silent",
       merged({stream('A', 300, 20, 3), stream('B', 300, 20, 3, 1, 8), stream('C', 300, 20, 3, 1, 9),
               stream('D', 300, 20, 3, 1, 10), stream('E', 340, 20, 3, 1, 11), stream('E', 700, 20, 10, 1, 11, 100)}),
       true, 700 + 9 * 20, 'E'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = play(rtp, c.packets, c.named);
    EXPECT_EQ(o.latchedAtMs, c.latchedAtMs);
    EXPECT_EQ(o.to, c.to);
    EXPECT_EQ(o.misjudged, "");
  }
}

TEST(SourceLatch, AnOfferAnswerKeepsOrMovesWhatIsFollowed) {
  SourceLatch latch(SourceLatch::kRtp);
  latch.name(kRemote, 0);
  EXPECT_FALSE(latch.open(299 * kMs)) << "open before the remote had its time";
  EXPECT_TRUE(latch.open(300 * kMs));
  for (const Sent& s : stream('A', 300, 20, 10)) latch.offer({sender(s.who), s.ms * kMs, true, s.ssrc, s.seq});
  ASSERT_EQ(latch.remote(), sender('A'));
  EXPECT_EQ(latch.latches(), 1u);
  EXPECT_FALSE(latch.open(480 * kMs + 299 * kMs)) << "the one latched onto did not get its time";
  // The same remote named again: the latch stands, but for 300 ms the
  // named remote takes its place back with an eligible packet.
  latch.name(kRemote, 1000 * kMs);
  EXPECT_EQ(latch.remote(), sender('A'));
  EXPECT_TRUE(latch.open(1001 * kMs)) << "the named remote cannot come back";
  EXPECT_EQ(latch.offer({sender('A'), 1001 * kMs, true, 7, 1}).take, SourceLatch::Take::kRemote);
  EXPECT_EQ(latch.offer({kRemote, 1100 * kMs, false, 5, 1}).take, SourceLatch::Take::kDropped) << "not RTP of ours";
  auto back = latch.offer({kRemote, 1200 * kMs, true, 5, 2});
  EXPECT_EQ(back.take, SourceLatch::Take::kLatched);
  EXPECT_EQ(back.was, sender('A'));
  EXPECT_EQ(latch.remote(), kRemote);
  EXPECT_EQ(latch.offer({sender('A'), 1201 * kMs, true, 7, 2}).take, SourceLatch::Take::kDropped);
  // Latched away again; named again; the named remote stays silent past
  // its 300 ms: the latch stands, and the named one is a candidate like any.
  for (const Sent& s : stream('A', 1600, 20, 10, 1, 7, 100)) latch.offer({sender(s.who), s.ms * kMs, true, s.ssrc, s.seq});
  ASSERT_EQ(latch.remote(), sender('A'));
  latch.name(kRemote, 1900 * kMs);
  EXPECT_EQ(latch.offer({sender('A'), 2150 * kMs, true, 7, 110}).take, SourceLatch::Take::kRemote);
  EXPECT_EQ(latch.offer({kRemote, 2201 * kMs, true, 5, 3}).take, SourceLatch::Take::kDropped);
  EXPECT_EQ(latch.remote(), sender('A'));
  EXPECT_EQ(latch.latches(), 3u);
  // Another one: it is the remote, with its time to send.
  const uint64_t other = sender('Z');
  latch.name(other, 3000 * kMs);
  EXPECT_EQ(latch.remote(), other);
  EXPECT_EQ(latch.named(), other);
  EXPECT_EQ(latch.offer({sender('A'), 3001 * kMs, true, 7, 111}).take, SourceLatch::Take::kDropped);
  EXPECT_FALSE(latch.open(3299 * kMs));
  // Nobody: nothing is open.
  latch.name(0, 4000 * kMs);
  EXPECT_FALSE(latch.open(9000 * kMs));
  EXPECT_EQ(latch.offer({sender('A'), 9000 * kMs, true, 7, 3}).take, SourceLatch::Take::kDropped);
}

TEST(SourceLatch, RtcpTakesTwoValidPacketsInARowAfterEightSecondsOfSilence) {
  const auto rtcp = SourceLatch::kRtcp;
  struct Case {
    const char* name;
    std::vector<Sent> packets;
    int64_t latchedAtMs;
    char to;
  };
  // RTCP has no numbering: runs are counted by eligibility alone.
  auto reports = [](char who, int64_t fromMs, int64_t everyMs, int count, int ineligibleAt = -1) {
    std::vector<Sent> out = stream(who, fromMs, everyMs, count, 1, 7, 0, ineligibleAt);
    for (size_t i = 0; i < out.size(); ++i) out[i].seq = static_cast<uint16_t>(i * 7);  // any numbering
    return out;
  };
  const Case cases[] = {
      {"a far end whose RTCP comes from elsewhere", reports('A', 0, 5000, 4), 15000, 'A'},
      {"the remote reports every 5 s: never",
       merged({reports('R', 1000, 5000, 6), reports('B', 0, 100, 300)}), -1, 0},
      {"an invalid packet breaks the run", reports('A', 8000, 1000, 4, 1), 11000, 'A'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = play(rtcp, c.packets);
    EXPECT_EQ(o.latchedAtMs, c.latchedAtMs);
    EXPECT_EQ(o.to, c.to);
    EXPECT_EQ(o.misjudged, "");
  }
}

// Compound packets as they come, and what is not one.
TEST(SourceLatch, OnlyAValidRtcpPacketNamesItsSender) {
  const std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8,
                                   0,    0,   0, 0, 0,    0,    0,    0,    0, 0, 0, 0};
  const std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 0x12, 0x34, 0x56, 0x78, 1, 2, 'a', 'b'};
  const std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 9};
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t ssrc;
  };
  const Case cases[] = {
      {"a sender report", sr, 0x12345678},
      {"a sender report and its SDES", join(sr, sdes), 0x12345678},
      {"a PLI alone", pli, 0x12345678},
      {"version 1", with(sr, 0, 0x40), 0},
      {"RTP", {0x80, 0, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78}, 0},
      {"a length past the datagram", with(sr, 3, 7), 0},
      {"a length short of the datagram", join(sr, {0, 0, 0, 0}), 0},
      {"a second packet that is no RTCP", join(sr, with(sdes, 1, 96)), 0},
      {"a first packet of another type", with(pli, 1, 192), 0},
      {"a first packet without an SSRC", {0x80, 201, 0, 0}, 0},
      {"three bytes", {0x80, 200, 0}, 0},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtcpSenderSsrc(c.packet.data(), c.packet.size()), c.ssrc);
  }
}

}  // namespace
}  // namespace sipstack::media
