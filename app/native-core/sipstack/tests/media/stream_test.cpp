// Call audio streams over RTP on 127.0.0.1: every codec carries a tone from
// one stream to another, direction changes stop and start the flow, RFC 4733
// digits go out as the RFC says, and only the remote of the current
// offer/answer is heard, also through a flood from another socket, a small
// receive buffer and a stalled media clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio_check.h"
#include "core/media_port.h"
#include "media/audio_stream.h"
#include "media/media_core.h"
#include "media/wav_file.h"
#include "re_loop.h"
#include "rtp_tone_sender.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"
#include "sipstack/media.h"
#include "stream_fixture.h"
#include "stream_socket.h"

namespace sipstack {
namespace {

using core::NegotiatedAudio;
using testing::dominantTone;
using testing::internals;
using testing::StreamTest;
using testing::TempDir;
using testing::towards;
using testing::UdpPeer;

TEST_F(StreamTest, EveryCodecCarriesAToneBetweenTwoStreams) {
  struct Case {
    const char* name;
    unsigned rtpClock;
    int pt;
  };
  const Case cases[] = {{"PCMU", 8000, 0},    {"PCMA", 8000, 8},    {"G722", 8000, 9},   {"GSM", 8000, 3},
                        {"speex", 8000, 97},  {"speex", 16000, 96}, {"speex", 32000, 98}, {"L16", 8000, 100},
                        {"L16", 16000, 99},   {"L16", 44100, 11}};
  TempDir dir;
  ToneGenerator tone;
  tone.createToneGenerator(16000, 1);
  tone.play({{440, 0, 1000, 0, 0, 0}}, true);
  std::vector<std::unique_ptr<AudioMediaRecorder>> recorders;
  for (const Case& k : cases) {
    auto& a = newStream();
    auto& b = newStream();
    EXPECT_NE(a.localRtpPort(), b.localRtpPort());
    EXPECT_EQ(a.localRtpPort() % 2, 0);
    update(a, towards(b.localRtpPort(), k.name, k.rtpClock, k.pt));
    update(b, towards(a.localRtpPort(), k.name, k.rtpClock, k.pt));
    ASSERT_NE(a.media(), nullptr);
    tone.startTransmit(*a.media());
    recorders.push_back(std::make_unique<AudioMediaRecorder>());
    recorders.back()->createRecorder(dir.file(std::string(k.name) + std::to_string(k.rtpClock) + ".wav"));
    b.media()->startTransmit(*recorders.back());
  }
  sleepMs(1200);
  recorders.clear();  // closes the files
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::string(k.name) + "/" + std::to_string(k.rtpClock));
    auto wav = media::readWav(dir.file(std::string(k.name) + std::to_string(k.rtpClock) + ".wav"), "test");
    ASSERT_EQ(wav.rate, 16000u);
    ASSERT_GT(wav.samples.size(), 8000u);
    // The last half second: past the jitter buffer's start.
    std::vector<int16_t> tail(wav.samples.end() - 8000, wav.samples.end());
    EXPECT_TRUE(dominantTone(tail, 440, 16000)) << "power " << testing::goertzel(tail, 440, 16000);
    auto st = internals(*streams_[2 * i]).stats();
    EXPECT_GT(st.rtpSent, 30u);
  }
}

TEST_F(StreamTest, DirectionDecidesWhatFlows) {
  auto& a = newStream();
  auto& b = newStream();
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.play({{1000, 0, 1000, 0, 0, 0}}, true);
  update(a, towards(b.localRtpPort(), "PCMU", 8000, 0));
  update(b, towards(a.localRtpPort(), "PCMU", 8000, 0));
  tone.startTransmit(*a.media());
  tone.startTransmit(*b.media());
  sleepMs(200);
  auto sentA = internals(a).stats().rtpSent;
  auto gotB = internals(b).stats().rtpReceived;
  EXPECT_GT(sentA, 3u);
  EXPECT_GT(gotB, 3u);

  // a is put on hold by the remote (we may not send); b holds locally (sendonly).
  auto held = towards(b.localRtpPort(), "PCMU", 8000, 0);
  held.send = false;
  update(a, held);
  sleepMs(100);
  sentA = internals(a).stats().rtpSent;
  sleepMs(300);
  EXPECT_EQ(internals(a).stats().rtpSent, sentA) << "a sends while it may not";
  EXPECT_GT(internals(a).stats().rtpReceived, 0u);

  // Resume on a new remote port (re-INVITE with a new address): b2 gets it.
  auto& b2 = newStream();
  update(b2, towards(a.localRtpPort(), "PCMU", 8000, 0));
  update(a, towards(b2.localRtpPort(), "PCMU", 8000, 0));
  sleepMs(300);
  EXPECT_GT(internals(b2).stats().rtpReceived, 5u);
  gotB = internals(b).stats().rtpReceived;
  sleepMs(200);
  EXPECT_EQ(internals(b).stats().rtpReceived, gotB);

  // After stop the media is gone and its operations fail cleanly.
  AudioMedia copy = *a.media();
  loop_.run([&] { a.stop(); });
  EXPECT_EQ(a.media(), nullptr);
  EXPECT_THROW(copy.adjustRxLevel(1.0f), Error);
  EXPECT_THROW(tone.startTransmit(copy), Error);
  EXPECT_EQ(copy.getPortId(), -1);
  EXPECT_THROW(a.dialDtmf("1"), Error);
}

// A port in the engine's bridge that holds up the media clock, with every
// stream's read of its socket, as a loaded machine may: after hold() the
// clock waits in it at its next frame until release() (at most 10 s).
class ClockHold : public media::BridgePort {
 public:
  ClockHold() : core_(media::MediaCore::current()) {
    slot_ = core_->bridge().addPort(this, core_->bridge().format(), "hold");
  }
  ~ClockHold() override {
    release();
    core_->bridge().removePort(slot_);
  }
  // True once the clock waits here (bounded).
  bool hold() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = true;
    }
    return testing::eventually([this] { return waiting_.load(); }, 5000);
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool getFrame(int16_t*, size_t) override { return false; }
  void putFrame(const int16_t*, size_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_) return;
    waiting_ = true;
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    waiting_ = false;
  }

 private:
  std::shared_ptr<media::MediaCore> core_;
  int slot_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<bool> waiting_{false};
};

TEST_F(StreamTest, DtmfDigitsGoOutAsTelephoneEvents) {
  auto& a = newStream();
  UdpPeer peer;
  auto n = towards(peer.port(), "PCMU", 8000, 0);
  n.telephoneEventPt = 101;
  update(a, n);
  for (const char* bad : {"1x", "E", " ", ""}) {
    SCOPED_TRACE(bad);
    try {
      a.dialDtmf(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, kEInval);
    }
  }
  a.dialDtmf("1#A*R");
  auto packets = peer.receiveFor(2500);

  // Per event (by RTP timestamp): the code, the end flag, the last duration.
  struct Event {
    int code = -1;
    bool marker = false, end = false;
    int endCount = 0;
    unsigned duration = 0;
  };
  std::vector<uint32_t> order;
  std::map<uint32_t, Event> events;
  for (const auto& p : packets) {
    ASSERT_GE(p.size(), 12u);
    if ((p[1] & 0x7f) != 101) continue;
    ASSERT_EQ(p.size(), 16u);
    const uint32_t ts = (uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    if (!events.count(ts)) order.push_back(ts);
    Event& e = events[ts];
    e.code = p[12];
    e.marker |= (p[1] & 0x80) != 0;
    e.end |= (p[13] & 0x80) != 0;
    e.endCount += (p[13] & 0x80) ? 1 : 0;
    e.duration = std::max<unsigned>(e.duration, (p[14] << 8) | p[15]);
  }
  const int expected[] = {1, 11, 12, 10, 16};
  ASSERT_EQ(order.size(), std::size(expected));
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    const Event& e = events[order[i]];
    EXPECT_EQ(e.code, expected[i]);
    EXPECT_TRUE(e.marker);
    EXPECT_TRUE(e.end);
    EXPECT_EQ(e.endCount, 3);
    EXPECT_GE(e.duration, 1600u);  // 200 ms at 8 kHz
    if (i > 0) {
      EXPECT_GT(order[i], order[i - 1]);
    }
  }

  // Without telephone-event from the remote, digits are refused.
  n.telephoneEventPt = -1;
  update(a, n);
  try {
    a.dialDtmf("1");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kENotSup);
  }
}

// Each offer/answer names the one sender whose RTP is taken: its address
// and port; packets of anyone else are dropped (by the kernel, or as they
// are read), and while the remote has no address nothing is taken, not even
// from the last one. Packets the old remote sent just before a re-offer,
// still unread when it comes, are not taken either.
TEST_F(StreamTest, OnlyTheRemoteOfTheCurrentOfferAnswerIsTaken) {
  UdpPeer first, second;
  struct Step {
    const char* what;
    const char* addr;
    const UdpPeer* remote;  // nullptr: port 0
    bool firstTaken, secondTaken;
    bool sentBefore;  // sent while the clock is held, before the update
  };
  const Step steps[] = {
      {"the call starts with the first", "127.0.0.1", &first, true, false, false},
      {"a re-offer moves it to the second", "127.0.0.1", &second, false, true, false},
      {"hold with an unspecified address", "0.0.0.0", &second, false, false, false},
      {"resume with the first", "127.0.0.1", &first, true, false, false},
      {"a re-offer to the second while the first's packets wait unread", "127.0.0.1", &second, false, false, true},
      {"a stream without a port", "127.0.0.1", nullptr, false, false, false},
  };
  auto& b = newStream();
  ClockHold clock;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto n = towards(step.remote ? step.remote->port() : 0, "PCMU", 8000, 0);
    n.remoteAddr = step.addr;
    const auto before = internals(b).stats();
    // Different numbers, so that the counts tell who was taken.
    auto send = [&] {
      first.sendRtp(b.localRtpPort(), 3);
      second.sendRtp(b.localRtpPort(), 7);
    };
    if (step.sentBefore) {
      ASSERT_TRUE(clock.hold()) << "the clock did not come to the hold";
      send();
      pollfd queued{testing::udpSocketOn(b.localRtpPort()), POLLIN, 0};
      ASSERT_EQ(poll(&queued, 1, 2000), 1) << "the first's packets were not queued";
      update(b, n);
      clock.release();
    } else {
      update(b, n);
      send();
    }
    auto dropped = [](const media::AudioStreamStats& s) { return s.rtpForeign + s.rtpKernelDropped; };
    ASSERT_TRUE(testing::eventually([&] {
      const auto now = internals(b).stats();
      return now.rtpReceived + dropped(now) >= before.rtpReceived + dropped(before) + 10;
    }, 5000)) << "the stream did not read the packets";
    const auto after = internals(b).stats();
    EXPECT_EQ(after.rtpReceived - before.rtpReceived, 3u * step.firstTaken + 7u * step.secondTaken);
    EXPECT_EQ(dropped(after) - dropped(before), 3u * !step.firstTaken + 7u * !step.secondTaken);
  }
}

TEST_F(StreamTest, EngineListsAndPrioritisesCodecs) {
  auto list = engine_->codecEnum();
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.codecId);
  for (const char* id : {"PCMU/8000/1", "PCMA/8000/1", "G722/16000/1", "GSM/8000/1", "speex/8000/1", "speex/16000/1",
                         "speex/32000/1", "L16/8000/1"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  for (const auto& c : list) EXPECT_EQ(c.codecId.find("iLBC"), std::string::npos);

  // What the engine does at start: all off, then PCMU 50 and PCMA 49.
  for (const auto& c : list) engine_->codecSetPriority(c.codecId, 0);
  engine_->codecSetPriority("PCMU/8000/1", 50);
  engine_->codecSetPriority("PCMA/8000/1", 49);
  auto offer = engine_->offerCodecs();
  ASSERT_EQ(offer.size(), 2u);
  EXPECT_EQ(offer[0].name, "PCMU");
  EXPECT_EQ(offer[0].payloadType, 0);
  EXPECT_EQ(offer[1].name, "PCMA");
  EXPECT_EQ(engine_->codecEnum().front().codecId, "PCMU/8000/1");

  engine_->codecSetPriority("speex", 60);  // a prefix sets every Speex
  offer = engine_->offerCodecs();
  ASSERT_EQ(offer.size(), 5u);
  EXPECT_EQ(offer[0].name, "speex");
  EXPECT_EQ(offer[4].name, "PCMA");
  try {
    engine_->codecSetPriority("iLBC/8000/1", 10);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kENotFound);
  }
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

TEST_F(StreamTest, SilenceIsSuppressedUnlessVadIsOff) {
  for (bool noVad : {false, true}) {
    SCOPED_TRACE(noVad ? "noVad" : "vad");
    loop_.run([this] { streams_.clear(); });
    engine_.reset();
    MediaConfig cfg;
    cfg.noVad = noVad;
    engine_ = core::createMediaEngine(cfg);
    engine_->audDevManager().setNullDev();
    auto& a = newStream();
    UdpPeer peer;
    update(a, towards(peer.port(), "PCMU", 8000, 0));
    auto start = peer.receiveFor(500);  // nothing connected: silence
    EXPECT_GT(start.size(), 15u) << "the first packets go out whatever they carry";
    auto quiet = peer.receiveFor(800);
    if (noVad) {
      EXPECT_GT(quiet.size(), 30u);
      continue;
    }
    EXPECT_LE(quiet.size(), 12u) << "silence keeps going out";
    auto later = peer.receiveFor(500);
    EXPECT_EQ(later.size(), 0u);
    ToneGenerator tone;
    tone.createToneGenerator();
    tone.play({{800, 0, 1000, 0, 0, 0}}, true);
    tone.startTransmit(*a.media());
    auto talk = peer.receiveFor(400);
    ASSERT_GT(talk.size(), 10u);
    EXPECT_TRUE(talk.front()[1] & 0x80) << "a talk spurt starts with the marker bit";
  }
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

TEST_F(StreamTest, ACodecChangeByReinviteTakesEffect) {
  auto& a = newStream();
  auto& b = newStream();
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.play({{600, 0, 1000, 0, 0, 0}}, true);
  update(a, towards(b.localRtpPort(), "PCMU", 8000, 0));
  update(b, towards(a.localRtpPort(), "PCMU", 8000, 0));
  tone.startTransmit(*a.media());
  TempDir dir;
  const struct {
    const char* name;
    unsigned clock;
    int pt;
  } steps[] = {{"G722", 8000, 9}, {"speex", 16000, 96}, {"PCMA", 8000, 8}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    update(a, towards(b.localRtpPort(), st.name, st.clock, st.pt));
    update(b, towards(a.localRtpPort(), st.name, st.clock, st.pt));
    const std::string path = dir.file(std::string(st.name) + ".wav");
    {
      AudioMediaRecorder rec;
      rec.createRecorder(path);
      b.media()->startTransmit(rec);
      ASSERT_TRUE(testing::recordedAtLeast(path, 16000, 0.6));
    }
    auto got = media::readWav(path, "test").samples;
    ASSERT_GT(got.size(), 6400u);
    EXPECT_TRUE(dominantTone(std::vector<int16_t>(got.end() - 4800, got.end()), 600, 16000));
  }
}

// API threads change connections and levels, add and remove ports, and dial
// digits while the clock runs: nothing waits forever, nothing breaks, and the
// frames keep their pace: the far stream receives at least half as many
// packets a second as over the stretches of the same run in which the same
// threads only spin (the same load on the processors, no API call).
TEST_F(StreamTest, ConcurrentChangesWhileTheClockRuns) {
  auto& a = newStream();
  auto& b = newStream();
  update(a, towards(b.localRtpPort(), "PCMU", 8000, 0));
  update(b, towards(a.localRtpPort(), "PCMU", 8000, 0));
  AudioMedia am = *a.media(), bm = *b.media();
  AudioMedia& dev = engine_->audDevManager().getPlaybackDevMedia();
  auto received = [&] { return internals(b).stats().rtpReceived; };
  ASSERT_TRUE(testing::eventually([&] { return received() > 0u; }, 10000)) << "no packet reached b";

  std::atomic<bool> stop{false}, callApi{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      uint32_t rng = 17u + static_cast<uint32_t>(w);
      while (!stop.load()) {
        rng = rng * 1103515245u + 12345u;
        if (!callApi.load()) continue;
        switch ((rng >> 16) % 6) {
          case 0: am.startTransmit(bm); break;
          case 1: am.stopTransmit(bm); break;
          case 2: bm.adjustRxLevel(static_cast<float>((rng >> 8) % 40) / 10.0f); break;
          case 3: {
            ToneGenerator t;
            t.createToneGenerator(8000, 1);
            t.play({{440, 0, 100, 0, 0, 0}}, true);
            t.startTransmit(am);
            t.startTransmit(dev);
            break;  // removed while connected
          }
          case 4: try { a.dialDtmf("1"); } catch (const Error&) {} break;  // the queue may be full
          default: (void)bm.getRxLevel(); break;
        }
      }
    });
  }
  // Quiet and busy stretches in turn, so that the machine's own load falls
  // on both alike.
  uint64_t packets[2] = {0, 0};
  double seconds[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    for (int busy : {0, 1}) {
      callApi = busy == 1;
      sleepMs(100);  // the other kind of stretch over
      const uint64_t from = received();
      const auto start = std::chrono::steady_clock::now();
      sleepMs(500);
      packets[busy] += received() - from;
      seconds[busy] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  stop = true;
  for (auto& t : workers) t.join();
  ASSERT_GT(packets[0], 0u) << "no packet in the quiet stretches";
  const double quietRate = static_cast<double>(packets[0]) / seconds[0];
  const double busyRate = static_cast<double>(packets[1]) / seconds[1];
  EXPECT_GE(busyRate, quietRate / 2) << busyRate << " packets a second while the API is called, " << quietRate
                                     << " while the threads only spin";
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

// A far end sends 440 Hz from the port its SDP names while a third party on
// another local socket floods the stream with 1000 Hz at 16,000 packets/s
// (22 Mbit/s), in the call's payload type or another one: the stream plays
// the far end throughout and never the third party, and counts only what
// the far end sent, every packet of it. That holds also with a receive
// buffer of the size Debian's default net.core.rmem_max allows (about 30 ms
// of the flood) and the media clock held up for 300 ms in the middle of the
// flood: the flood takes no room in the buffer.
TEST_F(StreamTest, OnlyTheRemoteIsHeardThroughAFlood) {
  struct Case {
    const char* name;
    uint8_t floodPt;
    int receiveBuffer;  // SO_RCVBUF set on the stream's RTP socket; 0 leaves the stream's own
    int holdMs;         // the media clock held up this long in the flood
  };
  const Case cases[] = {{"the call's payload type", 0, 0, 0},
                        {"another payload type", 8, 0, 0},
                        {"Debian's receive buffer, the clock held up", 0, 212992, 300}};
  constexpr unsigned kFloodRate = 16000;
  constexpr double kMinFloodRate = 10000;  // below it the run proves nothing
  constexpr size_t kFloodBytes = 12 + 160;
  constexpr size_t kBlock = 320;           // one 20 ms frame at 16 kHz
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.file("call.wav");
    testing::RtpToneSender far(440, 0, 0x0a0a0a0a, 1000);
    testing::RtpToneSender third(1000, k.floodPt, 0x0b0b0b0b, 20);
    ASSERT_NE(far.port(), 0);
    ASSERT_NE(third.port(), 0);
    auto& b = newStream();
    update(b, towards(far.port(), "PCMU", 8000, 0));
    int buffer = 0;  // as the kernel has it (twice what is asked for)
    if (k.receiveBuffer) {
      const int fd = testing::udpSocketOn(b.localRtpPort());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &k.receiveBuffer, sizeof(k.receiveBuffer)), 0);
      socklen_t len = sizeof(buffer);
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &len), 0);
    }
    std::optional<ClockHold> clock;
    if (k.holdMs) clock.emplace();
    size_t floodStart = 0, floodEnd = 0;
    uint64_t floodSent = 0, floodWhileHeld = 0, farLate = 0;
    double floodSeconds = 0;
    {
      AudioMediaRecorder rec;
      rec.createRecorder(path);
      b.media()->startTransmit(rec);
      far.start(b.localRtpPort(), 50);
      // The far end is heard before the flood starts.
      std::vector<int16_t> tail;
      ASSERT_TRUE(testing::eventually([&] {
        tail = testing::recordedTail(path, 3200);
        return tail.size() == 3200 && dominantTone(tail, 440, 16000);
      })) << "440 Hz power " << testing::goertzel(tail, 440, 16000);

      floodStart = testing::recordedSamples(path);
      const uint64_t farLateBefore = far.lateSlots();
      const auto t0 = std::chrono::steady_clock::now();
      third.start(b.localRtpPort(), kFloodRate);
      if (clock) {
        ASSERT_TRUE(testing::recordedAtLeast(path, 16000, 0.5, floodStart));
        ASSERT_TRUE(clock->hold()) << "the clock did not come to the hold";
        const uint64_t sent = third.sent();
        sleepMs(k.holdMs);
        floodWhileHeld = third.sent() - sent;
        clock->release();
      }
      // Two seconds of the call as the media clock counts them.
      const bool recorded = testing::recordedAtLeast(path, 16000, 2.0, floodStart);
      floodEnd = testing::recordedSamples(path);
      floodSent = third.sent();
      farLate = far.lateSlots() - farLateBefore;
      floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      third.stop();
      far.stop();
      ASSERT_TRUE(recorded);
      // The stream reads what is still queued (bounded: what never comes
      // was lost).
      testing::eventually([&] {
        const auto s = internals(b).stats();
        return s.rtpReceived >= far.sent() && s.rtpForeign + s.rtpKernelDropped >= third.sent();
      }, 3000);
    }
    const double floodRate = floodSent / floodSeconds;
    ASSERT_GE(floodRate, kMinFloodRate) << "the flood reached only " << floodRate
                                        << " packets/s on this machine: the run proves nothing";
    // The kernel counts at least a datagram's bytes against the buffer.
    if (clock) {
      ASSERT_GT(floodWhileHeld * kFloodBytes, static_cast<uint64_t>(buffer))
          << "the flood while the clock was held (" << floodWhileHeld << " packets) fits into the receive buffer ("
          << buffer << " bytes): the run proves nothing";
    }
    const auto st = internals(b).stats();
    EXPECT_GE(st.rtpForeign + st.rtpKernelDropped, third.sent() / 2) << "the flood did not reach the stream";
    // Every one of the far end's packets came through: none was dropped by
    // the kernel for want of room, none of the flood was counted. (Without
    // the kernel's filter the flood fills the receive buffer, which
    // net.core.rmem_max caps: at Debian's default it holds about 30 ms of
    // this flood, and a frame read late loses the far end's packets.)
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    EXPECT_EQ(st.rtpReceived, far.sent()) << "the far end's packets were lost, or another's counted ("
                                          << st.rtpForeign << " read and dropped, " << st.rtpKernelDropped
                                          << " dropped by the kernel; net.core.rmem_max " << rmemMax << ")";

    const auto got = media::readWav(path, "test").samples;
    ASSERT_GE(got.size(), floodEnd);
    size_t heard = 0, blocks = 0, thirdHeard = 0;
    for (size_t at = 0; at + kBlock <= got.size(); at += kBlock) {
      const std::vector<int16_t> block(got.begin() + at, got.begin() + at + kBlock);
      if (testing::goertzel(block, 1000, 16000) > 1e-3) ++thirdHeard;
      if (at < floodStart || at + kBlock > floodEnd) continue;
      ++blocks;
      if (dominantTone(block, 440, 16000)) ++heard;
    }
    EXPECT_EQ(thirdHeard, 0u) << "the third party's tone was played";
    // Frames the far end itself sent too late for (its thread stalled on a
    // loaded machine) may be silent.
    EXPECT_GE((heard + farLate) * 10, blocks * 9) << "the far end was heard in " << heard << " of " << blocks
                                      << " frames of the flood, and sent " << farLate << " packet times late ("
                                      << floodRate << " packets/s, "
                                      << st.rtpForeign << " read and dropped, " << st.rtpKernelDropped
                                      << " dropped by the kernel, " << st.readCutoffs << " reads cut)";
    RecordProperty(std::string("flood_rate_") + std::to_string(k.floodPt) + (k.holdMs ? "_held" : ""),
                   std::to_string(floodRate));
    clock.reset();
    loop_.run([this] { streams_.clear(); });
  }
}

}  // namespace
}  // namespace sipstack
