// A video stream follows a far end that sends from another port than it
// announces (latching): its pictures are shown, our RTP reaches it, and
// once its RTCP has been taken by the same rule, our RTCP too; the
// announced ports get nothing more. A far end that keeps sending keeps its
// call: a third party's H.264 stream, and its RTCP naming the far end's
// source, are never followed, and it gets nothing of ours. Once the far
// end was shown, a third party on another address (127.0.0.2) is never
// followed, across the far end's pause too; one followed before the far end
// sent loses the call to it at its first packet. Time is counted in
// pictures a sender sends. A far end that moves in the call is followed
// from its first key frame.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../media/re_loop.h"
#include "fake_video_devices.h"
#include "raw_video_far_end.h"
#include "video/video_devices.h"
#include "video/video_stream.h"

namespace sipstack::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::H264Sender;
using testing::Look;
using testing::Shown;
using testing::Shows;

class VideoLatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No cameras: capture device 0 is the colour-bar source, what we send.
    VideoDevices::startUp(std::make_unique<test::FakeV4l2Io>(std::vector<test::FakeCamera>{},
                                                             std::make_shared<test::FakeCounters>()),
                          nullptr);
    shows_ = std::make_shared<Shows>();
    loop_.run([&] { stream_ = std::make_unique<VideoStream>("127.0.0.1", nullptr); });
    stream_->setDecodedFrameObserver([shows = shows_](const I420Frame& f) { shows->add(f); });
  }
  void TearDown() override {
    loop_.run([&] { stream_.reset(); });
    VideoDevices::shutDown();
  }
  // The stream sends and receives H.264 (pt 97, 320 x 240), towards the RTP
  // port the far end announces (RTCP one above).
  void start(int announcedPort) {
    NegotiatedVideo n;
    n.remoteAddr = "127.0.0.1";
    n.remoteRtpPort = static_cast<uint16_t>(announcedPort);
    n.txPayloadType = n.rxPayloadType = 97;
    n.remoteFmtp = "profile-level-id=42e01f;packetization-mode=1";
    n.send = n.recv = true;
    n.param = defaultH264Param();
    n.param.encFmt.width = n.param.decFmt.width = 320;
    n.param.encFmt.height = n.param.decFmt.height = 240;
    n.param.encFmt.fpsNum = n.param.decFmt.fpsNum = 15;
    loop_.run([&] { stream_->update(n); });
  }
  sockaddr_in toStream() const { return testing::loopbackAddress(stream_->localRtpPort()); }
  // Waits until done() holds or `sender` has sent `pictures` more.
  template <typename F>
  bool within(H264Sender& sender, uint64_t pictures, F done) {
    const uint64_t until = sender.pictures() + pictures;
    const auto end = Clock::now() + 120s;  // only a hung sender gets here
    while (!done() && sender.pictures() < until && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return done();
  }

  testing::ReLoop loop_;
  std::unique_ptr<VideoStream> stream_;
  std::shared_ptr<Shows> shows_;
};

// The far end announces the ports of a sender that never sends, and sends
// from its own, with a key frame a second (the first one falls in the
// announced port's time to send) and a receiver report four times a
// second. Its pictures are shown before it has sent 45 (3 s); our RTP goes
// to it and no longer to the announced port; after the 8 s of RTCP's rule
// our RTCP reaches its RTCP port and no longer the announced one.
TEST_F(VideoLatchTest, AFarEndSendingFromAnotherPortIsShownAndGetsOurVideo) {
  H264Sender announced, far;
  ASSERT_NE(announced.rtpPort(), 0);
  ASSERT_NE(far.rtpPort(), 0);
  start(announced.rtpPort());
  far.start(toStream(), Look::kDark, 15);
  far.sendReports();
  EXPECT_TRUE(within(far, 45, [&] { return shows_->count(Shown::kDark) >= 5; }))
      << shows_->count(Shown::kDark) << " pictures shown; " << stream_->stats().rtpLatches << " latches";
  EXPECT_EQ(stream_->stats().rtpLatches, 1u);
  EXPECT_TRUE(within(far, 15, [&] { return far.rtpReceived() > 0; })) << "our RTP did not reach the far end";
  const uint64_t announcedRtp = announced.rtpReceived(), farRtp = far.rtpReceived();
  within(far, 15, [] { return false; });  // 15 pictures more
  EXPECT_EQ(announced.rtpReceived(), announcedRtp) << "our RTP still goes to the announced port";
  EXPECT_GE(far.rtpReceived() - farRtp, 10u);

  // RTCP: 8 s of the announced port's silence, two reports, then ours at
  // the next report (5 s) or PLI.
  ASSERT_TRUE(within(far, 15 * 20, [&] { return stream_->stats().rtcpLatches > 0; })) << "RTCP was never taken";
  const uint64_t announcedRtcp = announced.rtcpReceived(), farRtcp = far.rtcpReceived();
  EXPECT_TRUE(within(far, 15 * 8, [&] { return far.rtcpReceived() > farRtcp; }))
      << "our RTCP did not reach the far end's RTCP port";
  EXPECT_EQ(announced.rtcpReceived(), announcedRtcp) << "our RTCP still goes to the announced port";
  EXPECT_EQ(stream_->stats().rtcpLatches, 1u);
  EXPECT_EQ(shows_->count(Shown::kBars) + shows_->count(Shown::kLight), 0u);
}

// The far end moves in the call (a media server's failover): its sender
// stops, and 400 ms later another one, on other ports, starts a new source
// with one key frame and never another (our key frame requests go to the
// old RTCP port). The new one's pictures are shown before it has sent 45:
// the packets of its run before the latch, its key frame among them, are
// played too.
TEST_F(VideoLatchTest, AFarEndThatMovesIsFollowedFromItsFirstKeyFrame) {
  H264Sender first, second;
  ASSERT_NE(first.rtpPort(), 0);
  ASSERT_NE(second.rtpPort(), 0);
  start(first.rtpPort());
  first.start(toStream(), Look::kBars, 15);
  ASSERT_TRUE(within(first, 45, [&] { return shows_->count(Shown::kBars) >= 5; })) << "the far end is not shown";
  first.stop();
  std::this_thread::sleep_for(400ms);
  second.start(toStream(), Look::kDark);
  EXPECT_TRUE(within(second, 45, [&] { return shows_->count(Shown::kDark) >= 5; }))
      << shows_->count(Shown::kDark) << " pictures of the new sender shown; " << stream_->stats().rtpLatches
      << " latches";
  EXPECT_EQ(stream_->stats().rtpLatches, 1u);
  EXPECT_TRUE(within(second, 15, [&] { return second.rtpReceived() > 0; })) << "our RTP did not follow the far end";
}

// A far end sending the bars, from the port it announces (and reports from
// its RTCP port) or from another one latched onto, while a third party
// sends its own
// H.264 stream (a key frame a second) in the call's payload type, and, to
// the far end that sends its RTCP where it announces it, receiver reports
// naming the far end's source, for longer than RTCP's 8 s: no picture of
// the third party is shown, the far end's keep coming, and the third
// party gets neither RTP nor RTCP of ours.
TEST_F(VideoLatchTest, AThirdPartyNeverTakesOverAFarEndThatKeepsSending) {
  struct Case {
    const char* name;
    bool fromAnnouncedPort;
    uint64_t thirdPictures;  // how long the third party sends
  };
  const Case cases[] = {{"from the ports it announces", true, 15 * 10},
                        {"from another port, latched onto", false, 15 * 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    H264Sender announced, far, third;
    ASSERT_NE(announced.rtpPort(), 0);
    ASSERT_NE(far.rtpPort(), 0);
    ASSERT_NE(third.rtpPort(), 0);
    start(c.fromAnnouncedPort ? far.rtpPort() : announced.rtpPort());
    far.start(toStream(), Look::kBars, 15);
    if (c.fromAnnouncedPort) far.sendReports();
    ASSERT_TRUE(within(far, 45, [&] { return shows_->count(Shown::kBars) >= 5; })) << "the far end is not shown";

    const size_t barsBefore = shows_->count(Shown::kBars);
    const uint64_t farSent = far.pictures(), farRtp = far.rtpReceived();
    third.start(toStream(), Look::kLight, 15);
    if (c.fromAnnouncedPort) third.sendReports(far.ssrc());
    std::mt19937 rng(std::random_device{}());
    for (auto next = Clock::now(); third.pictures() < c.thirdPictures && Clock::now() < next + 60s; next += 100ms) {
      std::this_thread::sleep_until(next);
      testing::sendRtpRun(third.rtpFd(), toStream(), rng(), static_cast<uint16_t>(rng()), 16, 4);
    }
    third.stop();
    const uint64_t thirdSent = third.pictures();
    const auto st = stream_->stats();
    const size_t bars = shows_->count(Shown::kBars) - barsBefore;
    const uint64_t sent = far.pictures() - farSent;

    ASSERT_GE(thirdSent, c.thirdPictures / 2) << "the third party hardly sent";
    EXPECT_EQ(shows_->count(Shown::kLight), 0u) << "a picture of the third party was shown";
    EXPECT_GE(bars * 2, sent) << bars << " of the far end's " << sent << " pictures shown";
    EXPECT_EQ(third.rtpReceived(), 0u) << "our RTP went to the third party";
    EXPECT_EQ(third.rtcpReceived(), 0u) << "our RTCP went to the third party";
    EXPECT_GT(far.rtpReceived(), farRtp) << "our RTP no longer reaches the far end";
    EXPECT_EQ(st.rtpLatches, c.fromAnnouncedPort ? 0u : 1u);
    EXPECT_EQ(st.rtcpLatches, 0u);
  }
}

// The far end sends the bars from the port it announces and is shown; its
// camera stops for 1.5 s of the third party's pictures, while a third party
// on 127.0.0.2 sends its own H.264 stream (a key frame a second) and runs
// of stray packets in sequence in the call's payload type; then the far end
// sends again, a new source. The third party is never followed: none of its
// pictures is shown, it gets neither RTP nor RTCP of ours, and the far end
// is shown again.
TEST_F(VideoLatchTest, OnceTheFarEndWasShownAThirdPartyOnAnotherAddressIsNeverFollowed) {
  H264Sender far, third(INADDR_LOOPBACK + 1);
  ASSERT_NE(far.rtpPort(), 0);
  ASSERT_NE(third.rtpPort(), 0);
  start(far.rtpPort());
  far.start(toStream(), Look::kBars, 15);
  ASSERT_TRUE(within(far, 45, [&] { return shows_->count(Shown::kBars) >= 5; })) << "the far end is not shown";
  far.stop();
  third.start(toStream(), Look::kLight, 15);
  std::mt19937 rng(std::random_device{}());
  for (auto next = Clock::now(); third.pictures() < 23 && Clock::now() < next + 60s; next += 100ms) {
    std::this_thread::sleep_until(next);
    testing::sendRtpRun(third.rtpFd(), toStream(), rng(), static_cast<uint16_t>(rng()), 16, 4);
  }
  const size_t barsBefore = shows_->count(Shown::kBars);
  far.start(toStream(), Look::kBars, 15);
  EXPECT_TRUE(within(far, 45, [&] { return shows_->count(Shown::kBars) >= barsBefore + 5; }))
      << "the far end is not shown after its pause";
  third.stop();
  far.stop();
  EXPECT_EQ(shows_->count(Shown::kLight), 0u) << "a picture of the third party was shown";
  EXPECT_EQ(third.rtpReceived(), 0u) << "our RTP went to the third party";
  EXPECT_EQ(third.rtcpReceived(), 0u) << "our RTCP went to the third party";
  EXPECT_EQ(stream_->stats().rtpLatches, 0u);
}

// The far end's camera starts late; meanwhile a third party on 127.0.0.2
// sends its own stream and is followed (nothing else was shown). Once the
// far end sends from the port it announces it takes the call at its first
// packet: its pictures are shown within 45 of them, none of the third
// party's after its first, and our RTP goes to it and no longer to the
// third party.
TEST_F(VideoLatchTest, TheFarEndTakesTheCallFromAThirdPartyWhenItSends) {
  H264Sender far, third(INADDR_LOOPBACK + 1);
  ASSERT_NE(far.rtpPort(), 0);
  ASSERT_NE(third.rtpPort(), 0);
  start(far.rtpPort());
  third.start(toStream(), Look::kLight, 15);
  ASSERT_TRUE(within(third, 45, [&] { return shows_->count(Shown::kLight) >= 3 && third.rtpReceived() > 0; }))
      << "the third party was not followed while nothing else was shown";
  far.start(toStream(), Look::kBars, 15);
  EXPECT_TRUE(within(far, 45, [&] { return shows_->count(Shown::kBars) >= 5; }))
      << "the far end did not take the call: " << shows_->count(Shown::kBars) << " pictures of it shown";
  EXPECT_TRUE(within(far, 15, [&] { return far.rtpReceived() > 0; })) << "our RTP did not go to the far end";
  within(far, 15, [] { return false; });  // what was on its way to the third party arrives
  const uint64_t thirdRtp = third.rtpReceived();
  within(far, 30, [] { return false; });
  third.stop();
  far.stop();
  EXPECT_EQ(third.rtpReceived(), thirdRtp) << "our RTP still goes to the third party";
  EXPECT_EQ(shows_->countAfterFirst(0, Shown::kLight, Shown::kBars), 0u)
      << "a picture of the third party was shown after the far end's";
  EXPECT_EQ(stream_->stats().rtpLatches, 2u);  // the third party, then the far end back
}

}  // namespace
}  // namespace sipstack::video
