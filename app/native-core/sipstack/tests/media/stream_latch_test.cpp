// A call stream follows a far end that sends from another port than it
// announces (latching): it is heard and gets our audio back within about a
// second of media time, and the kernel filter closes onto it. A far end
// that keeps sending, also in bursts, keeps its call whatever a third party
// sends: the third party is never heard and never gets a packet of ours;
// one latched onto while the far end was silent loses the call when the
// far end speaks. Once the far end was heard, a third party on another
// address (127.0.0.2) never takes the call, through the far end's pauses
// and re-offers too, while a far end behind NAT is followed to a new port
// of its address; an update naming another address lets the far end there
// be heard.
// Audio is checked by content (Goertzel), time is the media clock's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio_check.h"
#include "media/wav_file.h"
#include "rtp_tone_sender.h"
#include "sipstack/media.h"
#include "stream_fixture.h"

namespace sipstack {
namespace {

using testing::dominantTone;
using testing::goertzel;
using testing::internals;
using testing::RtpToneSender;
using testing::StreamTest;
using testing::TempDir;
using testing::towards;
using testing::UdpPeer;

constexpr unsigned kRate = 16000;  // the bridge's, what is recorded
constexpr size_t kBlock = 320;     // one 20 ms frame of it
constexpr in_addr_t kOtherAddress = INADDR_LOOPBACK + 1;  // 127.0.0.2

class StreamLatchTest : public StreamTest {
 protected:
  // A stream that sends `hz` (PCMU) towards `announced`, and records what
  // it plays into `path`, as long as the tone and the recorder live.
  core::CallAudioStream& call(uint16_t announced, short hz, ToneGenerator& tone, AudioMediaRecorder& recorder,
                              const std::string& path) {
    auto& b = newStream();
    update(b, towards(announced, "PCMU", 8000, 0));
    tone.createToneGenerator(kRate, 1);
    tone.play({{hz, 0, 1000, 0, 0, 0}}, true);
    tone.startTransmit(*b.media());
    recorder.createRecorder(path);
    b.media()->startTransmit(recorder);
    return b;
  }
  // Calls f(at, block) for each 20 ms block of a recording from sample
  // `from` on, until f returns false.
  template <typename F>
  static void eachBlock(const std::vector<int16_t>& s, size_t from, F f) {
    for (size_t at = from; at + kBlock <= s.size(); at += kBlock) {
      const std::vector<int16_t> block(s.begin() + static_cast<std::ptrdiff_t>(at),
                                       s.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
      if (!f(at, block)) return;
    }
  }
  // The blocks from sample `from` on in which `hz` dominates (of *blocks).
  static size_t blocksOf(const std::vector<int16_t>& s, size_t from, double hz, size_t* blocks) {
    size_t n = 0;
    *blocks = 0;
    eachBlock(s, from, [&](size_t, const std::vector<int16_t>& block) {
      ++*blocks;
      if (dominantTone(block, hz, kRate)) ++n;
      return true;
    });
    return n;
  }
  // The first sample from `from` on of a block in which `hz` dominates
  // (the recording's size when none).
  static size_t firstHeard(const std::vector<int16_t>& s, size_t from, double hz) {
    size_t first = s.size();
    eachBlock(s, from, [&](size_t at, const std::vector<int16_t>& block) {
      if (!dominantTone(block, hz, kRate)) return true;
      first = at;
      return false;
    });
    return first;
  }
  // The blocks from sample `from` on in which `hz` is heard at all.
  static size_t blocksWith(const std::vector<int16_t>& s, size_t from, double hz) {
    size_t n = 0;
    eachBlock(s, from, [&](size_t, const std::vector<int16_t>& block) {
      if (goertzel(block, hz, kRate) > 1e-3) ++n;
      return true;
    });
    return n;
  }
  // Closes the recording and the call; what was recorded.
  std::vector<int16_t> finish(std::unique_ptr<ToneGenerator>& tone, std::unique_ptr<AudioMediaRecorder>& recorder,
                              const std::string& path) {
    recorder.reset();  // closes the file
    tone.reset();
    loop_.run([this] { streams_.clear(); });
    return media::readWav(path, "test").samples;
  }
  static size_t seconds(double s) { return static_cast<size_t>(s * kRate); }
};

// The far end announces P (a socket that never sends) and sends 440 Hz
// from, and listens on, Q. Within a second of media time from its first
// packet it is heard and Q gets our 1000 Hz; from then on P gets nothing,
// and a third party's RTP, in sequence, is dropped by the kernel (the
// filter closed onto Q), not read.
TEST_F(StreamLatchTest, AFarEndSendingFromAnotherPortIsHeardAndGetsOurAudio) {
  TempDir dir;
  const std::string path = dir.file("call.wav");
  UdpPeer announced;
  RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
  RtpToneSender third(700, 0, 0x0b0b0b0b, 20);
  ASSERT_NE(far.port(), 0);
  ASSERT_NE(third.port(), 0);
  ToneGenerator tone;
  AudioMediaRecorder recorder;
  auto& b = call(announced.port(), 1000, tone, recorder, path);

  const size_t start = testing::recordedSamples(path);
  far.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, start));
  const auto heard = testing::recordedTail(path, kRate * 3 / 10);  // the last 0.3 s of that second
  const auto answered = far.receivedAudio();
  EXPECT_TRUE(dominantTone(heard, 440, kRate)) << "440 Hz power " << goertzel(heard, 440, kRate) << " after "
                                                << far.sent() << " packets sent";
  EXPECT_TRUE(dominantTone(std::vector<int16_t>(answered.end() - std::min<size_t>(answered.size(), 2400),
                                                answered.end()),
                           1000, 8000))
      << far.received() << " packets came back to the far end";
  EXPECT_EQ(internals(b).stats().rtpLatches, 1u);

  // From now on all of ours goes to Q, none to P.
  announced.drain();
  const uint64_t backBefore = far.received();
  const auto before = internals(b).stats();
  third.start(b.localRtpPort(), 100);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 0.6, testing::recordedSamples(path)));
  third.stop();
  ASSERT_TRUE(testing::eventually([&] {
    const auto s = internals(b).stats();
    return s.rtpKernelDropped + s.rtpForeign - before.rtpKernelDropped - before.rtpForeign >= third.sent();
  }, 5000)) << "the third party's packets did not reach the stream";
  const auto after = internals(b).stats();
  EXPECT_EQ(announced.drain(), 0u) << "our RTP still goes to the announced port";
  EXPECT_GE(far.received() - backBefore, 20u);
  EXPECT_EQ(after.rtpForeign, before.rtpForeign) << "the kernel let a third party's RTP in";
  EXPECT_EQ(after.rtpLatches, 1u);
  EXPECT_EQ(third.received(), 0u);
  const auto tail = testing::recordedTail(path, kRate / 2);
  EXPECT_TRUE(dominantTone(tail, 440, kRate));
}

// A far end sending 440 Hz in bursts of 5 packets every 100 ms, from the
// port it announces or from another one it was latched onto, while a third
// party sends 1000 Hz at 300 packets a second, numbered in sequence, in the
// call's payload type: the third party is never heard (its tone in no
// 20 ms block of the call) and never gets a packet of ours; the far end
// stays heard and keeps getting our audio.
TEST_F(StreamLatchTest, AFarEndThatKeepsSendingKeepsItsCall) {
  struct Case {
    const char* name;
    bool fromAnnouncedPort;
  };
  const Case cases[] = {{"from the port it announces", true}, {"from another port, latched onto", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("call.wav");
    UdpPeer announced;
    RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
    RtpToneSender third(1000, 0, 0x0b0b0b0b, 20);
    ASSERT_NE(far.port(), 0);
    ASSERT_NE(third.port(), 0);
    auto tone = std::make_unique<ToneGenerator>();
    auto recorder = std::make_unique<AudioMediaRecorder>();
    auto& b = call(c.fromAnnouncedPort ? far.port() : announced.port(), 800, *tone, *recorder, path);
    far.start(b.localRtpPort(), 50, 5);
    std::vector<int16_t> tail;
    ASSERT_TRUE(testing::eventually([&] {
      tail = testing::recordedTail(path, kRate / 5);
      return tail.size() == kRate / 5 && dominantTone(tail, 440, kRate);
    })) << "the far end was not heard: 440 Hz power " << goertzel(tail, 440, kRate);

    const size_t from = testing::recordedSamples(path);
    const uint64_t back = far.received();
    third.start(b.localRtpPort(), 300);
    ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 2.0, from));
    const uint64_t thirdSent = third.sent();
    third.stop();
    far.stop();
    const double farGapMs = far.longestGapMs();
    const auto st = internals(b).stats();
    recorder.reset();  // closes the file
    tone.reset();
    loop_.run([this] { streams_.clear(); });

    ASSERT_GE(thirdSent, 300u) << "the third party hardly sent";
    EXPECT_EQ(third.received(), 0u) << "our RTP went to the third party";
    EXPECT_EQ(st.rtpLatches, c.fromAnnouncedPort ? 0u : 1u);
    EXPECT_GE(far.received() - back, 50u) << "the far end stopped getting our audio";
    const auto got = media::readWav(path, "test").samples;
    EXPECT_EQ(blocksWith(got, 0, 1000), 0u) << "the third party's tone was played";
    size_t blocks = 0;
    const size_t heard = blocksOf(got, from, 440, &blocks);
    // Its bursts keep the jitter buffer busy; most of the call is the far end.
    EXPECT_GE(heard * 10, blocks * 8) << "the far end was heard in " << heard << " of " << blocks
                                      << " frames (its longest gap between sends " << farGapMs << " ms)";
  }
}

// The far end falls silent (it holds the call without a re-INVITE) and a
// third party on the far end's own address (127.0.0.1), in sequence, is
// latched onto, as the rule allows (it could be the far end's new port);
// then the far end resumes with a re-INVITE naming the same port and sends
// at once: it takes its place back with its first packet, is heard, and
// the third party gets nothing of ours from then on.
TEST_F(StreamLatchTest, AFarEndResumingARenegotiatedCallTakesItBack) {
  TempDir dir;
  const std::string path = dir.file("call.wav");
  RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
  RtpToneSender third(1000, 0, 0x0b0b0b0b, 20);
  ASSERT_NE(far.port(), 0);
  ASSERT_NE(third.port(), 0);
  ToneGenerator tone;
  AudioMediaRecorder recorder;
  auto& b = call(far.port(), 800, tone, recorder, path);
  far.start(b.localRtpPort(), 50);
  std::vector<int16_t> tail;
  auto dominant = [&](double hz) {
    return testing::eventually([&] {
      tail = testing::recordedTail(path, kRate / 5);
      return tail.size() == kRate / 5 && dominantTone(tail, hz, kRate);
    });
  };
  ASSERT_TRUE(dominant(440)) << "the far end was not heard";
  far.stop();
  third.start(b.localRtpPort(), 50);
  ASSERT_TRUE(dominant(1000)) << "the third party was not latched onto in the far end's silence";
  ASSERT_TRUE(testing::eventually([&] { return third.received() > 0; }, 5000));
  EXPECT_EQ(internals(b).stats().rtpLatches, 1u);

  update(b, towards(far.port(), "PCMU", 8000, 0));
  far.start(b.localRtpPort(), 50);
  EXPECT_TRUE(dominant(440)) << "the far end did not take its call back: 1000 Hz power " << goertzel(tail, 1000, kRate);
  const uint64_t thirdGot = third.received();
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 0.5, testing::recordedSamples(path)));
  EXPECT_EQ(third.received(), thirdGot) << "our RTP still goes to the third party";
  EXPECT_EQ(internals(b).stats().rtpLatches, 2u);
  tail = testing::recordedTail(path, kRate / 2);
  EXPECT_TRUE(dominantTone(tail, 440, kRate));
  EXPECT_LT(goertzel(tail, 1000, kRate), 1e-3) << "the third party is still heard";
  third.stop();
  far.stop();
}

// The far end talks 1.5 s, pauses 1 s (silence suppression) and talks 3 s
// more, while a third party on 127.0.0.2 sends RTP in sequence, 50 packets
// a second, from the start: the third party never gets a packet of ours
// and is never heard (the kernel drops what it sends, in the pause too),
// and the far end gets our RTP within 300 ms of media time of speaking
// again (it never stopped getting it) and is heard.
TEST_F(StreamLatchTest, AThirdPartyNeverTakesTheCallInTheFarEndsPause) {
  TempDir dir;
  const std::string path = dir.file("call.wav");
  RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
  RtpToneSender third(1000, 0, 0x0b0b0b0b, 20, kOtherAddress);
  ASSERT_NE(far.port(), 0);
  ASSERT_NE(third.port(), 0);
  auto tone = std::make_unique<ToneGenerator>();
  auto recorder = std::make_unique<AudioMediaRecorder>();
  auto& b = call(far.port(), 800, *tone, *recorder, path);
  const size_t start = testing::recordedSamples(path);
  far.start(b.localRtpPort(), 50);
  third.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.5, start));
  far.stop();
  const size_t pause = testing::recordedSamples(path);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, pause));
  const uint64_t back = far.receivedNow();
  const size_t resume = testing::recordedSamples(path);
  far.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 0.3, resume));
  const uint64_t backSoon = far.receivedNow();
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 3.0, resume));
  far.stop();
  third.stop();
  const uint64_t thirdSent = third.sent();
  const auto st = internals(b).stats();
  const auto got = finish(tone, recorder, path);

  ASSERT_GE(thirdSent, 150u) << "the third party hardly sent";
  EXPECT_EQ(third.receivedNow(), 0u) << "our RTP went to the third party";
  EXPECT_GE(backSoon - back, 5u) << "the far end got no RTP of ours in the first 300 ms after it spoke again";
  EXPECT_EQ(st.rtpLatches, 0u);
  EXPECT_EQ(st.rtpForeign, 0u) << "the kernel let the third party's RTP in";
  EXPECT_EQ(blocksWith(got, start, 1000), 0u) << "the third party's tone was played";
  size_t blocks = 0;
  const size_t heard = blocksOf(got, resume + seconds(0.5), 440, &blocks);
  EXPECT_GE(heard * 10, blocks * 8) << "the far end was heard in " << heard << " of " << blocks << " frames";
}

// The far end is silent for its first second (a caller listening to a
// greeting) while a third party on 127.0.0.2 sends RTP in sequence from
// the start, and is latched onto (nothing else was heard). Once the far
// end speaks from the port its offer/answer names it takes the call at
// once: heard and getting our RTP within a second of media time; and keeps
// it, through a pause of a second too: the third party gets nothing of
// ours and is not heard from then on.
TEST_F(StreamLatchTest, TheFarEndTakesItsCallFromAThirdPartyWhenItSpeaks) {
  TempDir dir;
  const std::string path = dir.file("call.wav");
  RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
  RtpToneSender third(1000, 0, 0x0b0b0b0b, 20, kOtherAddress);
  ASSERT_NE(far.port(), 0);
  ASSERT_NE(third.port(), 0);
  auto tone = std::make_unique<ToneGenerator>();
  auto recorder = std::make_unique<AudioMediaRecorder>();
  auto& b = call(far.port(), 800, *tone, *recorder, path);
  const size_t start = testing::recordedSamples(path);
  third.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, start));
  ASSERT_TRUE(testing::eventually([&] { return third.receivedNow() > 0; }, 5000))
      << "the third party was not latched onto while nothing else was heard";
  const uint64_t farBefore = far.receivedNow();
  const size_t speaks = testing::recordedSamples(path);
  far.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::eventually([&] { return far.receivedNow() > farBefore; }))
      << "the far end did not take its call";
  const size_t took = testing::recordedSamples(path);
  const uint64_t thirdGot = third.receivedNow();
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, speaks));
  far.stop();
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, testing::recordedSamples(path)));
  const size_t resume = testing::recordedSamples(path);
  far.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.5, resume));
  far.stop();
  third.stop();
  const auto st = internals(b).stats();
  const auto got = finish(tone, recorder, path);

  EXPECT_LE(took - speaks, seconds(1.0)) << "the far end got our RTP only " << (took - speaks) * 1000 / kRate
                                         << " ms after it spoke";
  EXPECT_EQ(third.receivedNow(), thirdGot) << "our RTP went to the third party after the far end took the call";
  EXPECT_EQ(st.rtpLatches, 2u);  // the third party, then the far end back
  const size_t heardAt = firstHeard(got, speaks, 440);
  EXPECT_LE(heardAt - speaks, seconds(1.0)) << "the far end was heard only " << (heardAt - speaks) * 1000 / kRate
                                            << " ms after it spoke";
  EXPECT_EQ(blocksWith(got, heardAt + kBlock, 1000), 0u) << "the third party was heard after the far end";
  size_t blocks = 0;
  const size_t heard = blocksOf(got, resume + seconds(0.5), 440, &blocks);
  EXPECT_GE(heard * 10, blocks * 8) << "the far end was heard in " << heard << " of " << blocks
                                    << " frames after its pause";
}

// A far end behind NAT: its offer/answer names a socket that never sends,
// and it sends from another port of 127.0.0.1. It is heard, and gets our
// RTP, within about a second of media time. It pauses a second and comes
// back from yet another port of that address (the NAT mapped it anew, a
// source of its own): followed again, as soon. Then it holds the call: a
// re-offer naming the same address, a second of silence, a re-offer again
// (the resume), and it sends again from that port. Meanwhile, from its
// first pause on, a third party on 127.0.0.2 sends RTP in sequence: it is
// never followed, never heard and never gets a packet of ours.
TEST_F(StreamLatchTest, AFarEndBehindNatIsFollowedOnItsAddressAndKeepsItsCall) {
  TempDir dir;
  const std::string path = dir.file("call.wav");
  UdpPeer announced;
  RtpToneSender first(440, 0, 0x0a0a0a0a, 1000), moved(440, 0, 0x0c0c0c0c, 1000);
  RtpToneSender third(1000, 0, 0x0b0b0b0b, 20, kOtherAddress);
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(moved.port(), 0);
  ASSERT_NE(third.port(), 0);
  auto tone = std::make_unique<ToneGenerator>();
  auto recorder = std::make_unique<AudioMediaRecorder>();
  const core::NegotiatedAudio offer = towards(announced.port(), "PCMU", 8000, 0);
  auto& b = call(announced.port(), 800, *tone, *recorder, path);
  const size_t start = testing::recordedSamples(path);
  first.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::eventually([&] { return first.receivedNow() > 0; })) << "the far end got none of our RTP";
  const size_t firstBack = testing::recordedSamples(path);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.5, start));

  first.stop();
  third.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, testing::recordedSamples(path)));
  const size_t movedAt = testing::recordedSamples(path);
  moved.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::eventually([&] { return moved.receivedNow() > 0; }))
      << "the far end on its new port got none of our RTP";
  const size_t movedBack = testing::recordedSamples(path);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.5, movedAt));

  moved.stop();
  update(b, offer);  // hold
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.0, testing::recordedSamples(path)));
  update(b, offer);  // resume
  const uint64_t movedGot = moved.receivedNow();
  const size_t resume = testing::recordedSamples(path);
  moved.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.5, resume));
  moved.stop();
  third.stop();
  const uint64_t thirdSent = third.sent();
  const uint64_t movedGotAfter = moved.receivedNow();
  const auto st = internals(b).stats();
  const auto got = finish(tone, recorder, path);

  EXPECT_LE(firstBack - start, seconds(1.0)) << "our RTP reached the far end only after "
                                             << (firstBack - start) * 1000 / kRate << " ms";
  EXPECT_LE(firstHeard(got, start, 440) - start, seconds(1.0)) << "the far end was not heard within a second";
  EXPECT_LE(movedBack - movedAt, seconds(1.0)) << "our RTP reached the far end's new port only after "
                                               << (movedBack - movedAt) * 1000 / kRate << " ms";
  EXPECT_LE(firstHeard(got, movedAt, 440) - movedAt, seconds(1.0))
      << "the far end's new port was not heard within a second";
  ASSERT_GE(thirdSent, 150u) << "the third party hardly sent";
  EXPECT_EQ(third.receivedNow(), 0u) << "our RTP went to the third party";
  EXPECT_GE(movedGotAfter - movedGot, 50u) << "our RTP did not reach the far end after the resume";
  EXPECT_EQ(st.rtpLatches, 2u);
  EXPECT_EQ(blocksWith(got, start, 1000), 0u) << "the third party's tone was played";
  size_t blocks = 0;
  const size_t heard = blocksOf(got, resume + seconds(0.5), 440, &blocks);
  EXPECT_GE(heard * 10, blocks * 8) << "the far end was heard in " << heard << " of " << blocks
                                    << " frames after the resume";
}

// Early media from one address (a media server's announcement, 660 Hz),
// heard; then the answer's update names another address (127.0.0.2), and
// the far end sends: from the port named, or, behind NAT, from another
// address (127.0.0.3) than the one its SDP names (which never sends). It is
// heard, and gets our RTP, within a second of media time of the update,
// though another address was heard before.
TEST_F(StreamLatchTest, AnUpdateNamingAnotherAddressLetsTheFarEndThereBeHeard) {
  struct Case {
    const char* name;
    bool fromThePortNamed;
  };
  const Case cases[] = {{"from the port named", true}, {"from another address than the one named", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("call.wav");
    RtpToneSender early(660, 0, 0x0d0d0d0d, 1000);
    RtpToneSender far(440, 0, 0x0a0a0a0a, 1000, c.fromThePortNamed ? kOtherAddress : kOtherAddress + 1);
    RtpToneSender announced(440, 0, 0x0e0e0e0e, 1000, kOtherAddress);
    ASSERT_NE(early.port(), 0);
    ASSERT_NE(far.port(), 0);
    ASSERT_NE(announced.port(), 0);
    auto tone = std::make_unique<ToneGenerator>();
    auto recorder = std::make_unique<AudioMediaRecorder>();
    auto& b = call(early.port(), 800, *tone, *recorder, path);
    early.start(b.localRtpPort(), 50);
    std::vector<int16_t> tail;
    ASSERT_TRUE(testing::eventually([&] {
      tail = testing::recordedTail(path, kRate / 5);
      return tail.size() == kRate / 5 && dominantTone(tail, 660, kRate);
    })) << "the early media was not heard";
    early.stop();

    core::NegotiatedAudio answer = towards(c.fromThePortNamed ? far.port() : announced.port(), "PCMU", 8000, 0);
    answer.remoteAddr = "127.0.0.2";
    update(b, answer);
    const size_t updated = testing::recordedSamples(path);
    far.start(b.localRtpPort(), 50);
    ASSERT_TRUE(testing::eventually([&] { return far.receivedNow() > 0; })) << "the far end got none of our RTP";
    const size_t back = testing::recordedSamples(path);
    ASSERT_TRUE(testing::recordedAtLeast(path, kRate, 1.5, updated));
    far.stop();
    const auto st = internals(b).stats();
    const auto got = finish(tone, recorder, path);

    EXPECT_LE(back - updated, seconds(1.0)) << "our RTP reached the far end only after "
                                            << (back - updated) * 1000 / kRate << " ms";
    EXPECT_LE(firstHeard(got, updated, 440) - updated, seconds(1.0)) << "the far end was not heard within a second";
    EXPECT_EQ(st.rtpLatches, c.fromThePortNamed ? 0u : 1u);
    size_t blocks = 0;
    const size_t heard = blocksOf(got, updated + seconds(1.0), 440, &blocks);
    EXPECT_GE(heard * 10, blocks * 8) << "the far end was heard in " << heard << " of " << blocks << " frames";
  }
}

}  // namespace
}  // namespace sipstack
