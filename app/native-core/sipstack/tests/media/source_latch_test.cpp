// The rule by which a call's stream takes media from another sender than
// the remote its offer/answer named (latching), on schedules of packets and
// offer/answers: a candidate with a run in the remote's silence is latched
// onto, a remote that keeps sending never loses its place, and the run's
// conditions (numbering, SSRC, payload type, the silence) each hold it back;
// once a source is heard only its address is learnt, the named remote takes
// its place back at any time, every offer/answer starts the silence again,
// junk senders cannot keep a sender in sequence out of the places, and a
// packet whose arrival time is unknown counts for no candidate. The
// conversion of the kernel's real-time stamps onto the monotonic clock. And
// the check of RTCP packets that a candidate of RTCP must send.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/source_latch.h"

namespace sipstack::media {
namespace {

constexpr int64_t kMs = 1000000;

// 'R': the remote named at first (127.0.0.1:4000); 'N': another remote an
// offer/answer may name (127.0.0.3:4000); 'a', 'b', ...: other ports of the
// remote's address (127.0.0.1); 'A', 'B', ...: another address (127.0.0.2).
uint64_t sender(char who) {
  if (who == 'R') return 1ULL << 48 | 0x7f0000010fa0ULL;
  if (who == 'N') return 1ULL << 48 | 0x7f0000030fa0ULL;
  if (who >= 'a' && who <= 'z') return 1ULL << 48 | 0x7f0000011300ULL | static_cast<uint8_t>(who);
  return 1ULL << 48 | 0x7f0000020000ULL | static_cast<uint8_t>(who);
}
const uint64_t kRemote = sender('R');

struct Sent {
  int64_t ms;
  char who;  // see sender()
  bool eligible;
  uint32_t ssrc;
  uint16_t seq;
  bool timed = true;  // its arrival time is known
  char names = 0;     // not a packet: an offer/answer naming this one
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
// Packets that extend no run: each one's number two past the last one's.
std::vector<Sent> junk(char who, int64_t fromMs, int64_t everyMs, int count) {
  std::vector<Sent> out = stream(who, fromMs, everyMs, count, 1, who);
  for (size_t i = 0; i < out.size(); ++i) out[i].seq = static_cast<uint16_t>(2 * i);
  return out;
}
// The same packets, none of a payload type received.
std::vector<Sent> ineligible(std::vector<Sent> packets) {
  for (Sent& s : packets) s.eligible = false;
  return packets;
}
// The same packets, their arrival time not known (read at that time).
std::vector<Sent> untimed(std::vector<Sent> packets) {
  for (Sent& s : packets) s.timed = false;
  return packets;
}
// An offer/answer naming `who`.
std::vector<Sent> offerAnswer(int64_t ms, char who) {
  Sent s{ms, 0, false, 0, 0};
  s.names = who;
  return {s};
}

std::vector<Sent> merged(std::vector<std::vector<Sent>> parts) {
  std::vector<Sent> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::stable_sort(all.begin(), all.end(), [](const Sent& a, const Sent& b) { return a.ms < b.ms; });
  return all;
}

struct Outcome {
  std::string latches;    // each latch, "who@ms", in turn
  std::string misjudged;  // a packet taken or dropped against the rule
};

// Names the remote 'R' at 0 ms (or nobody), then offers the packets and
// makes the offer/answers in turn.
Outcome play(const SourceLatch::Rule& rule, const std::vector<Sent>& packets, bool named = true) {
  SourceLatch latch(rule);
  latch.name(named ? kRemote : 0, 0);
  Outcome o;
  char remote = named ? 'R' : 0, nameOf = remote;
  for (const Sent& s : packets) {
    if (s.names) {
      latch.name(sender(s.names), s.ms * kMs);
      if (s.names != nameOf) remote = nameOf = s.names;
      continue;
    }
    const auto v = latch.offer({sender(s.who), s.ms * kMs, s.eligible, s.ssrc, s.seq, s.timed});
    if (v.take == SourceLatch::Take::kLatched) {
      o.latches += std::string(o.latches.empty() ? "" : " ") + s.who + "@" + std::to_string(s.ms);
      if (v.was != (remote ? sender(remote) : 0)) o.misjudged += "latched away from the wrong one; ";
      remote = s.who;
    } else if ((v.take == SourceLatch::Take::kRemote) != (s.who == remote)) {
      o.misjudged += std::string(1, s.who) + " at " + std::to_string(s.ms) + " ms; ";
    }
  }
  if (remote && latch.remote() != sender(remote)) o.misjudged += "remote() is not the last one latched onto; ";
  return o;
}

struct Case {
  const char* name;
  std::vector<Sent> packets;
  const char* latches;  // "": never
};

void check(const SourceLatch::Rule& rule, const std::vector<Case>& cases, bool named = true) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = play(rule, c.packets, named);
    EXPECT_EQ(o.latches, c.latches);
    EXPECT_EQ(o.misjudged, "");
  }
}

TEST(SourceLatch, ACandidateIsLatchedOntoOnlyByARunInTheRemotesSilence) {
  check(SourceLatch::kRtp,
        {
            // The silence counts from the naming: packets before 300 ms are
            // not counted, the tenth one from 300 ms on latches.
            {"a far end that never sends from its announced port", stream('A', 0, 20, 50), "A@480"},
            {"the remote sends first: nobody else", merged({stream('R', 100, 20, 50), stream('A', 0, 20, 50)}), ""},
            {"the remote stops: a new port of its address after 300 ms of silence and its run",
             merged({stream('R', 0, 20, 10), stream('a', 0, 20, 100)}), "a@660"},
            {"the remote's gaps stay under 300 ms", merged({stream('R', 0, 290, 12), stream('a', 0, 3, 1000)}), ""},
            {"the remote in bursts of 5 every 100 ms, a sender at 300/s in sequence",
             merged({stream('R', 0, 100, 500, 5), stream('b', 50, 3, 3000, 1, 9, 100)}), ""},
            {"nine in sequence", stream('A', 300, 20, 9), ""},
            {"a gap in the numbering starts the run again",
             merged({stream('A', 300, 20, 5), stream('A', 400, 20, 10, 1, 7, 40000)}), "A@580"},
            {"another SSRC starts the run again",
             merged({stream('A', 300, 20, 5), stream('A', 400, 20, 10, 1, 8, 65535)}), "A@580"},
            {"a packet of another payload type breaks the run", stream('A', 300, 20, 18, 1, 7, 65530, 4), "A@580"},
            // Five senders in turn, each in sequence: four are tracked, the
            // fifth waits for a place (none of them pushes the others out).
            {"more candidates in sequence than places",
             merged({stream('E', 300, 20, 40, 1, 11), stream('A', 304, 20, 40), stream('B', 308, 20, 40, 1, 8),
                     stream('C', 312, 20, 40, 1, 9), stream('D', 316, 20, 40, 1, 10)}),
             "E@480"},
            {"a place frees once its sender falls silent",
             merged({stream('A', 300, 20, 3), stream('B', 300, 20, 3, 1, 8), stream('C', 300, 20, 3, 1, 9),
                     stream('D', 300, 20, 3, 1, 10), stream('E', 340, 20, 3, 1, 11),
                     stream('E', 700, 20, 10, 1, 11, 100)}),
             "E@880"},
        });
  check(SourceLatch::kRtp, {{"nobody named: nobody taken, nobody latched onto", stream('A', 0, 20, 100), ""}}, false);
}

// Once a source was heard in an offer/answer (the named remote's packets,
// or a sender latched onto), a sender on another address is never latched
// onto however long the remote is silent, until an offer/answer names
// another remote; a new port of the source's address is (a NAT that maps
// the far end anew). The named remote takes its place back with its first
// eligible packet, whenever it comes, and the lock is then its address.
TEST(SourceLatch, OnceASourceIsHeardOnlyItsAddressIsLearnt) {
  check(SourceLatch::kRtp,
        {
            {"the remote heard, then silent: a new port of its address",
             merged({stream('R', 0, 20, 10), stream('a', 1000, 20, 100)}), "a@1180"},
            {"the remote heard, then silent: another address never",
             merged({stream('R', 0, 20, 10), stream('A', 1000, 20, 100), stream('B', 1000, 20, 100, 1, 9)}), ""},
            {"a sender latched onto before anything was heard locks its address",
             merged({stream('a', 0, 20, 30), stream('B', 1000, 20, 100), stream('b', 3000, 20, 10, 1, 9)}),
             "a@480 b@3180"},
            {"an offer/answer naming the same remote keeps the lock",
             merged({stream('R', 0, 20, 10), offerAnswer(1000, 'R'), stream('A', 1000, 20, 100)}), ""},
            {"an offer/answer naming another remote: any address again",
             merged({stream('R', 0, 20, 10), offerAnswer(1000, 'N'), stream('A', 1000, 20, 100)}), "A@1480"},
            {"another remote named, then heard: its address is the lock",
             merged({stream('R', 0, 20, 10), offerAnswer(1000, 'N'), stream('N', 1100, 20, 10),
                     stream('A', 2000, 20, 50), stream('a', 3500, 20, 10, 1, 9)}),
             ""},
            {"the named remote takes its place back while the one latched onto still sends",
             merged({stream('a', 0, 20, 200), stream('R', 1000, 20, 160, 1, 5)}), "a@480 R@1000"},
            {"a third party latched onto at the start loses the call for good once the far end speaks",
             merged({stream('A', 0, 20, 300), stream('R', 1000, 20, 50, 1, 5), stream('R', 4000, 20, 50, 1, 5, 100)}),
             "A@480 R@1000"},
            {"the named remote's packets not of our payload types take nothing back",
             merged({stream('a', 0, 20, 200), ineligible(stream('R', 1000, 20, 100, 1, 5))}), "a@480"},
        });
}

// Every offer/answer starts the silence again, also one naming the same
// remote (a re-INVITE at hold or resume): a new port of the remote's
// address is heard only after a full silence from it.
TEST(SourceLatch, EveryOfferAnswerStartsTheSilenceAgain) {
  check(SourceLatch::kRtp,
        {
            {"the same remote named again in its silence",
             merged({stream('R', 0, 20, 10), offerAnswer(400, 'R'), stream('a', 400, 20, 100)}), "a@880"},
            {"the same remote named again while one latched onto is silent",
             merged({stream('a', 300, 20, 10), offerAnswer(700, 'R'), stream('b', 700, 20, 100, 1, 9)}),
             "a@480 b@1180"},
            {"another remote named",
             merged({stream('R', 0, 20, 10), offerAnswer(400, 'N'), stream('A', 400, 20, 100)}), "A@880"},
        });
}

// Senders whose packets do not extend their runs (numbers that skip) give
// up their places to a sender in sequence, which none of them pushes out,
// however much more often they send.
TEST(SourceLatch, JunkCannotKeepASenderInSequenceOut) {
  check(SourceLatch::kRtp,
        {
            {"four senders of junk, then one in sequence",
             merged({junk('A', 300, 5, 400), junk('B', 301, 5, 400), junk('C', 302, 5, 400), junk('D', 303, 5, 400),
                     stream('E', 400, 20, 50, 1, 11)}),
             "E@580"},
            {"a sender in sequence among seven senders of junk",
             merged({stream('E', 300, 20, 50, 1, 11), junk('A', 301, 3, 400), junk('B', 301, 3, 400),
                     junk('C', 302, 3, 400), junk('D', 302, 3, 400), junk('F', 303, 3, 400), junk('G', 303, 3, 400),
                     junk('H', 304, 3, 400)}),
             "E@480"},
            {"a slow sender in sequence among six senders of junk",
             merged({stream('E', 300, 100, 50, 1, 11), junk('A', 301, 100, 20), junk('B', 302, 100, 20),
                     junk('C', 303, 100, 20), junk('D', 304, 100, 20), junk('F', 305, 100, 20),
                     junk('G', 306, 100, 20)}),
             "E@1200"},
        });
}

// A packet whose arrival time is not known on the latch's clock (the
// real-time clock was set, no stamp) counts for no candidate, but the
// remote's still show it is there, and the named remote still takes its
// place back.
TEST(SourceLatch, APacketOfUnknownArrivalCountsForNoCandidate) {
  check(SourceLatch::kRtp,
        {
            {"a candidate's", untimed(stream('A', 300, 20, 100)), ""},
            {"a candidate's in the middle of its run",
             merged({stream('a', 300, 20, 5), untimed(stream('a', 400, 20, 2, 1, 7, 65535)),
                     stream('a', 440, 20, 10, 1, 7, 1)}),
             "a@620"},
            {"the remote's", merged({untimed(stream('R', 0, 20, 200)), stream('a', 0, 20, 200)}), ""},
            {"the named remote's, taking its place back",
             merged({stream('a', 0, 20, 100), untimed(stream('R', 1000, 20, 50, 1, 5))}), "a@480 R@1000"},
        });
}

TEST(SourceLatch, AnOfferAnswerKeepsOrMovesWhatIsFollowed) {
  SourceLatch latch(SourceLatch::kRtp);
  latch.name(kRemote, 0);
  EXPECT_EQ(latch.lockedAddress(), 0u);
  EXPECT_FALSE(latch.open(299 * kMs)) << "open before the remote had its time";
  EXPECT_TRUE(latch.open(300 * kMs));
  for (const Sent& s : stream('a', 300, 20, 10)) latch.offer({sender(s.who), s.ms * kMs, true, s.ssrc, s.seq});
  ASSERT_EQ(latch.remote(), sender('a'));
  EXPECT_EQ(latch.lockedAddress(), 0x7f000001u);
  EXPECT_EQ(latch.latches(), 1u);
  EXPECT_FALSE(latch.open(480 * kMs + 299 * kMs)) << "the one latched onto did not get its time";
  // The same remote named again: the latch stands, and the silence counts
  // from the offer/answer.
  latch.name(kRemote, 1000 * kMs);
  EXPECT_EQ(latch.remote(), sender('a'));
  EXPECT_EQ(latch.lockedAddress(), 0x7f000001u);
  EXPECT_FALSE(latch.open(1299 * kMs));
  EXPECT_TRUE(latch.open(1300 * kMs));
  // Another remote: it is the remote, with its time to send, and no lock.
  const uint64_t other = sender('N');
  latch.name(other, 3000 * kMs);
  EXPECT_EQ(latch.remote(), other);
  EXPECT_EQ(latch.named(), other);
  EXPECT_EQ(latch.lockedAddress(), 0u);
  EXPECT_EQ(latch.offer({sender('a'), 3001 * kMs, true, 7, 111}).take, SourceLatch::Take::kDropped);
  EXPECT_FALSE(latch.open(3299 * kMs));
  EXPECT_EQ(latch.offer({other, 3100 * kMs, false, 0, 0}).take, SourceLatch::Take::kRemote);
  EXPECT_EQ(latch.lockedAddress(), 0x7f000003u) << "what the named remote sends is not heard";
  // Nobody: nothing is open.
  latch.name(0, 4000 * kMs);
  EXPECT_FALSE(latch.open(9000 * kMs));
  EXPECT_EQ(latch.offer({sender('A'), 9000 * kMs, true, 7, 3}).take, SourceLatch::Take::kDropped);
  EXPECT_EQ(latch.latches(), 1u);
}

TEST(SourceLatch, RtcpTakesTwoValidPacketsInARowAfterEightSecondsOfSilence) {
  // RTCP has no numbering: runs are counted by eligibility alone.
  auto reports = [](char who, int64_t fromMs, int64_t everyMs, int count, int ineligibleAt = -1) {
    std::vector<Sent> out = stream(who, fromMs, everyMs, count, 1, 7, 0, ineligibleAt);
    for (size_t i = 0; i < out.size(); ++i) out[i].seq = static_cast<uint16_t>(i * 7);  // any numbering
    return out;
  };
  // A valid packet, an invalid one, and so on, ten a second.
  auto alternating = [&reports](char who, int64_t fromMs) {
    std::vector<Sent> out = reports(who, fromMs, 100, 400);
    for (size_t i = 1; i < out.size(); i += 2) out[i].eligible = false;
    return out;
  };
  check(SourceLatch::kRtcp,
        {
            {"a far end whose RTCP comes from elsewhere", reports('A', 0, 5000, 4), "A@15000"},
            {"the remote reports every 5 s: never", merged({reports('R', 1000, 5000, 6), reports('B', 0, 100, 300)}),
             ""},
            {"an invalid packet breaks the run", reports('A', 8000, 1000, 4, 1), "A@11000"},
            {"the remote heard, then silent: a new port of its address",
             merged({reports('R', 1000, 1000, 1), reports('a', 2000, 1000, 10)}), "a@10000"},
            {"the remote heard, then silent: another address never",
             merged({reports('R', 1000, 1000, 1), reports('A', 2000, 1000, 30)}), ""},
            {"the named remote takes its place back",
             merged({reports('A', 0, 5000, 5), reports('R', 16000, 5000, 2)}), "A@15000 R@16000"},
            {"an offer/answer naming the same remote starts the silence again",
             merged({reports('R', 0, 1000, 1), offerAnswer(5000, 'R'), reports('a', 5000, 1000, 20)}), "a@14000"},
            {"senders of valid and invalid packets in turn give up their places",
             merged({alternating('A', 8000), alternating('B', 8010), alternating('C', 8020), alternating('D', 8030),
                     reports('E', 8050, 1000, 5)}),
             "E@10050"},
        });
}

// The kernel's real-time stamps on the monotonic clock: they convert by the
// difference of the clocks, which NTP's slewing leaves alone; a step of the
// real-time clock (a change beyond 2 ms) stops the conversion until the
// socket is found empty with no step since, and so does the first reading.
TEST(SourceLatch, ArrivalStampsConvertOnlyWhileTheRealTimeClockHoldsItsCourse) {
  struct Reading {
    char kind;  // 'r': after a datagram or at the start of a read; 'd': the socket found empty
    int64_t realMs, monoMs;
    bool step;     // read() says the clock was set
    bool trusted;  // afterwards
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  };
  constexpr int64_t k = 1700000000000;  // real time, ms
  const Case cases[] = {
      {"the first reading knows nothing before it",
       {{'r', k, 10, false, false}, {'r', k + 5, 15, false, false}, {'d', k + 6, 16, false, true}}},
      {"the clocks hold their difference within 2 ms",
       {{'d', k, 10, false, true}, {'r', k + 20, 30, false, true}, {'r', k + 41, 50, false, true},
        {'r', k + 60, 70, false, true}, {'d', k + 80, 90, false, true}}},
      {"the real-time clock set forward, then the socket found empty",
       {{'d', k, 10, false, true}, {'r', k + 1020, 30, true, false}, {'r', k + 1040, 50, false, false},
        {'d', k + 1060, 70, false, true}, {'r', k + 1080, 90, false, true}}},
      {"the real-time clock set back",
       {{'d', k, 10, false, true}, {'r', k - 3, 30, true, false}, {'d', k + 17, 50, false, true}}},
      {"the real-time clock set just as the socket is found empty",
       {{'d', k, 10, false, true}, {'r', k + 20, 30, false, true}, {'d', k + 3640, 50, true, false},
        {'r', k + 3660, 70, false, false}, {'d', k + 3680, 90, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivalClock clock;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE(i);
      const Reading& r = c.readings[i];
      const bool step = r.kind == 'r' ? clock.read(r.realMs * kMs, r.monoMs * kMs)
                                      : clock.drained(r.realMs * kMs, r.monoMs * kMs);
      EXPECT_EQ(step, r.step);
      EXPECT_EQ(clock.trusted(), r.trusted);
      // A stamp 5 ms before the reading converts to 5 ms before its
      // monotonic time.
      EXPECT_EQ(clock.monotonicOf((r.realMs - 5) * kMs), (r.monoMs - 5) * kMs);
    }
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
