// Video streams on 127.0.0.1: the colour bars from a capture port through
// the encoder, RTP and the decoder of a second stream, checked by content,
// size and rate; a size change mid-stream; lost packets and the PLIs they
// cause; a sender whose source or numbering changes behind a relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../media/re_loop.h"
#include "fake_video_devices.h"
#include "video/video_devices.h"
#include "video/video_stream.h"

namespace sipstack::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::mutex m;
  std::vector<std::pair<Clock::time_point, I420Frame>> frames;
  std::vector<H264Decoder::Event> events;
  std::vector<Clock::time_point> eventTimes;

  void frame(const I420Frame& f) {
    std::lock_guard<std::mutex> l(m);
    frames.emplace_back(Clock::now(), f);
  }
  void event(const H264Decoder::Event& e) {
    std::lock_guard<std::mutex> l(m);
    events.push_back(e);
    eventTimes.push_back(Clock::now());
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return frames.size();
  }
  int countEvents(pjmedia_event_type t) {
    std::lock_guard<std::mutex> l(m);
    return countEventsUnlocked(t);
  }
  int countEventsUnlocked(pjmedia_event_type t) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [t](auto& e) { return e.type == t; }));
  }
};

VidCodecParam param(int w, int h, int fps = 15) {
  VidCodecParam p = defaultH264Param();
  p.encFmt.width = p.decFmt.width = w;
  p.encFmt.height = p.decFmt.height = h;
  p.encFmt.fpsNum = p.decFmt.fpsNum = fps;
  return p;
}

class VideoStreamPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // No cameras: capture device 0 is the colour-bar source.
    VideoDevices::startUp(std::make_unique<test::FakeV4l2Io>(std::vector<test::FakeCamera>{}, std::make_shared<test::FakeCounters>()),
                          nullptr);
    loop_.run([&] {
      a_ = std::make_unique<VideoStream>("127.0.0.1", nullptr);
      b_ = std::make_unique<VideoStream>("127.0.0.1", [this](const H264Decoder::Event& e) { seen_.event(e); });
    });
    b_->setDecodedFrameObserver([this](const I420Frame& f) { seen_.frame(f); });
  }
  void TearDown() override {
    loop_.run([&] {
      a_.reset();
      b_.reset();
    });
    VideoDevices::shutDown();
  }
  // a sends to b, b receives (and sends its RTCP to a).
  void connect(const VidCodecParam& p) {
    NegotiatedVideo na;
    na.remoteAddr = "127.0.0.1";
    na.remoteRtpPort = b_->localRtpPort();
    na.txPayloadType = 97;
    na.rxPayloadType = 97;
    na.remoteFmtp = "profile-level-id=42e01f;packetization-mode=1";
    na.send = true;
    na.recv = false;
    na.param = p;
    NegotiatedVideo nb = na;
    nb.remoteRtpPort = a_->localRtpPort();
    nb.send = false;
    nb.recv = true;
    loop_.run([&] {
      b_->update(nb);
      a_->update(na);
    });
  }
  bool waitFrames(size_t n, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (seen_.count() < n && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return seen_.count() >= n;
  }

  testing::ReLoop loop_;
  std::unique_ptr<VideoStream> a_, b_;
  Seen seen_;
};

TEST_F(VideoStreamPair, ColourBarsArriveWholeAtTheirSizeAndRate) {
  // a's sending at a size, on or off (b is set up by connect()).
  auto sendAt = [&](int w, int h, bool on) {
    NegotiatedVideo na;
    na.remoteAddr = "127.0.0.1";
    na.remoteRtpPort = b_->localRtpPort();
    na.txPayloadType = na.rxPayloadType = 97;
    na.remoteFmtp = "profile-level-id=42e01f;packetization-mode=1";
    na.send = on;
    na.param = param(w, h);
    loop_.run([&] { a_->update(na); });
  };
  for (auto [w, h] : {std::pair{640, 480}, {1280, 720}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    {
      std::lock_guard<std::mutex> l(seen_.m);
      seen_.frames.clear();
    }
    if (w == 640) connect(param(w, h));
    else sendAt(w, h, true);
    ASSERT_TRUE(waitFrames(3, 5s));
    // Only the pictures after the first half second: the size change's
    // settling is over. The wait is counted in pictures, not in time: an
    // unoptimised or sanitised build on a loaded machine encodes slower,
    // and the speed itself is measured in bench/video (BM_VideoStream).
    const auto from = [&] {
      std::lock_guard<std::mutex> l(seen_.m);
      return seen_.frames.front().first + 500ms;
    }();
    while (Clock::now() < from) std::this_thread::sleep_for(20ms);
    const uint64_t sentFrom = a_->stats().framesEncoded;
    const size_t seenFrom = seen_.count();
    const auto sendingFrom = Clock::now();
    ASSERT_TRUE(waitFrames(seenFrom + 30, 60s));
    // The sender stops, and what it sent comes in (bounded: fewer come when
    // some are lost).
    sendAt(w, h, false);
    const uint64_t sent = a_->stats().framesEncoded - sentFrom;
    const double sendingSecs = std::chrono::duration<double>(Clock::now() - sendingFrom).count();
    waitFrames(seenFrom + sent, 5s);
    std::lock_guard<std::mutex> l(seen_.m);
    // Every picture sent is shown: counted against the sender over the same
    // stretch (pictures on their way when it began count for it).
    const size_t got = seen_.frames.size() - seenFrom;
    EXPECT_GE(static_cast<double>(got), 0.8 * static_cast<double>(sent)) << got << " pictures of " << sent << " sent";
    std::vector<const I420Frame*> late;
    for (auto& [t, f] : seen_.frames)
      if (t >= from) late.push_back(&f);
    ASSERT_GE(late.size(), 15u);
    for (const I420Frame* f : late) {
      EXPECT_EQ(f->width, uint32_t(w));
      EXPECT_EQ(f->height, uint32_t(h));
      EXPECT_LT(colourBarsError(*f), 12);
    }
    // The sender keeps to the 15 a second asked for.
    EXPECT_LT(static_cast<double>(sent) / sendingSecs, 18.0) << sent << " in " << sendingSecs << " s";
  }
  const auto sa = a_->stats();
  EXPECT_EQ(sa.encodeWidth, 1280u);
  EXPECT_GE(sa.keyFramesSent, 2u);
}

TEST_F(VideoStreamPair, ASizeChangeMidStreamResetsTheDecoderAndAsksForAKeyFrameAtOnce) {
  connect(param(640, 480));
  ASSERT_TRUE(waitFrames(10, 5s));
  const auto before = a_->stats();
  NegotiatedVideo na;
  na.remoteAddr = "127.0.0.1";
  na.remoteRtpPort = b_->localRtpPort();
  na.txPayloadType = na.rxPayloadType = 97;
  na.remoteFmtp = "profile-level-id=42e01f;packetization-mode=1";
  na.send = true;
  na.param = param(1280, 720);
  const auto changed = Clock::now();
  loop_.run([&] { a_->update(na); });
  // Pictures at the new size keep coming.
  const auto end = Clock::now() + 5s;
  size_t big = 0;
  while (Clock::now() < end && big < 10) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> l(seen_.m);
    big = static_cast<size_t>(std::count_if(seen_.frames.begin(), seen_.frames.end(), [](auto& p) {
      return p.second.width == 1280 && colourBarsError(p.second) < 12;
    }));
  }
  EXPECT_GE(big, 10u);
  std::lock_guard<std::mutex> l(seen_.m);
  // FMT_CHANGED with the new size, then at once a missing key frame.
  auto fc = std::find_if(seen_.events.begin(), seen_.events.end(),
                         [](auto& e) { return e.type == PJMEDIA_EVENT_FMT_CHANGED; });
  ASSERT_NE(fc, seen_.events.end());
  EXPECT_EQ(fc->width, 1280u);
  EXPECT_EQ(fc->height, 720u);
  ASSERT_NE(fc + 1, seen_.events.end());
  EXPECT_EQ((fc + 1)->type, PJMEDIA_EVENT_KEYFRAME_MISSING);
  EXPECT_GE(seen_.eventTimes[fc - seen_.events.begin()], changed);
  // The PLI went out and the sender answered with a key frame.
  EXPECT_GE(b_->stats().plisSent, 1u);
  EXPECT_GE(a_->stats().keyRequestsReceived, 1u);
  EXPECT_GE(a_->stats().keyFramesSent, before.keyFramesSent + 2);  // the new size's first, the requested one
}

TEST_F(VideoStreamPair, LostPacketsAskForKeyFramesByPliAtMostAboutOnceASecond) {
  connect(param(640, 480));
  ASSERT_TRUE(waitFrames(5, 5s));
  // Every fifth packet lost for three seconds.
  b_->setReceiveFilterForTest([](uint16_t seq) { return seq % 5 != 0; });
  std::this_thread::sleep_for(3s);
  b_->setReceiveFilterForTest(nullptr);
  const auto lossy = b_->stats();
  EXPECT_GE(seen_.countEvents(PJMEDIA_EVENT_KEYFRAME_MISSING), 2);
  EXPECT_GE(lossy.plisSent, 2u);
  EXPECT_LE(lossy.plisSent, 5u);  // 15 decode calls between two requests at 15 frames a second
  // Loss over: whole pictures again, after a key frame.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(a_->stats().keyRequestsReceived, 2u);
  std::lock_guard<std::mutex> l(seen_.m);
  ASSERT_FALSE(seen_.frames.empty());
  EXPECT_LT(colourBarsError(seen_.frames.back().second), 12);
  EXPECT_GE(seen_.countEventsUnlocked(PJMEDIA_EVENT_KEYFRAME_FOUND), 2);
}

// Forwards RTP from a free port of 127.0.0.1 to `to`; once switched, it
// rewrites every packet's sequence number (minus `seqShift`) and SSRC
// (xor `ssrcXor`), as a new source or re-anchored media would show them.
class RtpRelay {
 public:
  explicit RtpRelay(uint16_t to) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    to_ = a;
    to_.sin_port = htons(to);
    thread_ = std::thread([this] { run(); });
  }
  ~RtpRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void switchSource(uint16_t seqShift, uint32_t ssrcXor) {
    seqShift_ = seqShift;
    ssrcXor_ = ssrcXor;
    switched_ = true;
  }

 private:
  void run() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < 12) continue;
      if (switched_) {
        const uint16_t seq = static_cast<uint16_t>((buf[2] << 8 | buf[3]) - seqShift_.load());
        buf[2] = static_cast<uint8_t>(seq >> 8);
        buf[3] = static_cast<uint8_t>(seq);
        for (int i = 0; i < 4; ++i) buf[8 + i] ^= static_cast<uint8_t>(ssrcXor_.load() >> (24 - 8 * i));
      }
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false}, switched_{false};
  std::atomic<uint16_t> seqShift_{0};
  std::atomic<uint32_t> ssrcXor_{0};
  std::thread thread_;
};

// The receiver follows the sender through the relay's change at once and
// asks for a key frame; pictures go on within a few frames of the sender's.
TEST_F(VideoStreamPair, PicturesGoOnWhenTheSendersSourceOrNumberingChanges) {
  struct Case {
    const char* name;
    uint16_t seqShift;
    uint32_t ssrcXor;
  };
  const Case cases[] = {
      {"the numbering jumps back by 20000", 20000, 0},
      {"a new source with lower numbers", 20000, 0x5a5a5a5a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    seen_.frames.clear();
    seen_.events.clear();
    seen_.eventTimes.clear();
    SetUp();
    RtpRelay relay(b_->localRtpPort());
    NegotiatedVideo na;
    na.remoteAddr = "127.0.0.1";
    na.remoteRtpPort = relay.port();
    na.remoteRtcpPort = static_cast<uint16_t>(b_->localRtpPort() + 1);
    na.txPayloadType = na.rxPayloadType = 97;
    na.remoteFmtp = "profile-level-id=42e01f;packetization-mode=1";
    na.send = true;
    na.param = param(320, 240);
    NegotiatedVideo nb = na;
    // b hears a only through the relay: its packets come from the relay's
    // port, and a's RTCP from a's own.
    nb.remoteRtpPort = relay.port();
    nb.remoteRtcpPort = static_cast<uint16_t>(a_->localRtpPort() + 1);
    nb.send = false;
    nb.recv = true;
    loop_.run([&] {
      b_->update(nb);
      a_->update(na);
    });
    ASSERT_TRUE(waitFrames(5, 10s));
    const size_t before = seen_.count();
    const auto rx = b_->stats();
    const auto tx = a_->stats();
    const int missing = seen_.countEvents(PJMEDIA_EVENT_KEYFRAME_MISSING);
    relay.switchSource(c.seqShift, c.ssrcXor);
    // Deadline in frames the sender sends: pictures again long before 45 more.
    while (seen_.count() < before + 10 && a_->stats().framesEncoded < tx.framesEncoded + 45)
      std::this_thread::sleep_for(20ms);
    EXPECT_GE(seen_.count(), before + 10) << "sent " << a_->stats().framesEncoded - tx.framesEncoded;
    const auto after = b_->stats();
    EXPECT_EQ(after.sourceRestarts, 1u);
    EXPECT_GT(after.plisSent, rx.plisSent);
    EXPECT_GT(seen_.countEvents(PJMEDIA_EVENT_KEYFRAME_MISSING), missing);
    EXPECT_GT(a_->stats().keyRequestsReceived, tx.keyRequestsReceived);
    std::lock_guard<std::mutex> l(seen_.m);
    EXPECT_LT(colourBarsError(seen_.frames.back().second), 12);
  }
}

}  // namespace
}  // namespace sipstack::video
