// A video call with baresip (H.264 through FFmpeg's avcodec): we decode
// the colour-bar clip it sends, and it decodes the colour bars we send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "baresip_video_peer.h"
#include "fake_video_devices.h"
#include "core/stack.h"
#include "sipp_peer.h"
#include "sipstack/audio_device.h"
#include "sipstack/sipstack.h"
#include "sipstack/video.h"
#include "video/video_frame.h"

namespace sipstack {
namespace {

using namespace std::chrono_literals;

class WatchedCall : public Call {
 public:
  using Call::Call;
  void onCallState(OnCallStateParam&) override { changed(); }
  void onCallMediaState(OnCallMediaStateParam&) override { changed(); }
  bool waitVideo(std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      try {
        CallInfo ci = getInfo();
        return ci.state == PJSIP_INV_STATE_CONFIRMED && ci.media.size() >= 2 &&
               ci.media[1].status == PJSUA_CALL_MEDIA_ACTIVE && ci.media[1].dir == PJMEDIA_DIR_ENCODING_DECODING;
      } catch (...) {
        return false;
      }
    });
  }

 private:
  void changed() {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// The largest difference of the bars' mean luma from ffmpeg's pal75bars
// (75 % bars with a full white bar), measured in the middle of each bar.
int pal75Error(const video::I420Frame& f) {
  static const int kY[8] = {235, 162, 131, 112, 84, 65, 35, 16};
  if (!f.valid() || f.width < 64 || f.height < 16) return 255;
  int worst = 0;
  for (uint32_t bar = 0; bar < 8; ++bar) {
    const uint32_t x0 = bar * f.width / 8 + f.width / 32, x1 = (bar + 1) * f.width / 8 - f.width / 32;
    uint64_t sum = 0, n = 0;
    for (uint32_t y = f.height / 4; y < f.height * 3 / 4; ++y)
      for (uint32_t x = x0; x < x1; ++x, ++n) sum += f.y()[size_t{y} * f.width + x];
    worst = std::max(worst, std::abs(static_cast<int>(sum / n) - kY[bar]));
  }
  return worst;
}

TEST(BaresipVideoCall, H264BothWays) {
  testing::BaresipVideo far;
  ASSERT_TRUE(far.ready()) << far.log();
  Endpoint ep;
  ep.libCreate();
  EpConfig cfg;
  cfg.logConfig.consoleLevel = std::getenv("SIPSTACK_TEST_LOG") ? 5 : 0;
  ep.libInit(cfg);
  TransportConfig tc;
  tc.boundAddress = "127.0.0.1";
  tc.port = 0;
  ep.transportCreate(PJSIP_TRANSPORT_UDP, tc);
  ep.libStart();
  ep.audDevManager().setNullDev();
  for (const auto& c : ep.codecEnum2()) ep.codecSetPriority(c.codecId, 0);
  ep.codecSetPriority("PCMU", 200);
  ep.videoCodecSetPriority("H264", 200);
  // Two recording render devices of the in-page driver: the remote's video
  // and the self-view.
  auto remoteLog = std::make_shared<video::test::RenderLog>(), selfLog = std::make_shared<video::test::RenderLog>();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  VidDevManager& devs = ep.vidDevManager();
  ASSERT_EQ(0, devs.registerFactory(std::make_unique<video::test::RecordingFactory>(
                   "ValtoUI", std::vector<std::string>{"Valto UI video"}, remoteLog, destroyed)));
  ASSERT_EQ(0, devs.registerFactory(std::make_unique<video::test::RecordingFactory>(
                   "ValtoUI", std::vector<std::string>{"Valto UI preview"}, selfLog, destroyed)));
  AccountConfig ac;
  ac.idUri = "sip:agent@127.0.0.1";
  ac.videoConfig.autoShowIncoming = true;
  ac.videoConfig.autoTransmitOutgoing = true;
  ac.videoConfig.defaultCaptureDevice = 0;  // no camera here: the colour-bar source
  ac.videoConfig.defaultRenderDevice = devs.lookupDev("ValtoUI", "Valto UI video");
  Account acc;
  acc.create(ac);
  {
    WatchedCall call(acc);
    call.makeCall(far.uri(), CallOpParam(true));
    ASSERT_TRUE(call.waitVideo()) << far.log();
    // The incoming video has its stream window; the camera is taken through
    // its (hidden) preview window, the call's self-view.
    const int streamWin = call.getInfo().media.at(1).videoIncomingWindowId;
    ASSERT_GE(streamWin, 0);
    EXPECT_EQ(VideoWindow(streamWin).getInfo().type, PJSUA_WND_TYPE_STREAM);
    const int selfView = VideoPreview(0).getVideoWindow().getId();
    ASSERT_GE(selfView, 0);
    EXPECT_NE(selfView, streamWin);
    EXPECT_EQ(VideoWindow(selfView).getInfo().type, PJSUA_WND_TYPE_PREVIEW);
    EXPECT_FALSE(VideoWindow(selfView).getInfo().show);

    std::mutex m;
    size_t frames = 0;
    video::I420Frame last;
    core::Stack::current()->withCallVideo(call.getId(), [&](video::VideoStream* s) {
      ASSERT_NE(s, nullptr);
      s->setDecodedFrameObserver([&](const video::I420Frame& f) {
        std::lock_guard<std::mutex> l(m);
        ++frames;
        last = f;
      });
    });
    std::this_thread::sleep_for(4s);
    {
      // Its clip source runs at about 5 pictures a second here.
      std::lock_guard<std::mutex> l(m);
      EXPECT_GE(frames, 10u) << far.log();
      EXPECT_EQ(last.width, 640u);
      EXPECT_EQ(last.height, 480u);
      EXPECT_LT(pal75Error(last), 16);
    }
    // The self-view shows what is sent, on the preview device, hidden; the
    // remote's pictures go to the stream window's device.
    {
      std::lock_guard<std::mutex> l(selfLog->mu);
      EXPECT_GE(selfLog->frameSizes.size(), 20u);
      EXPECT_TRUE(selfLog->hidden);
      if (!selfLog->frameSizes.empty()) {
        EXPECT_EQ(selfLog->frameSizes.back(), std::make_pair(640u, 480u));
        EXPECT_LT(selfLog->frameErrors.back(), 4);
      }
    }
    {
      std::lock_guard<std::mutex> l(remoteLog->mu);
      EXPECT_GE(remoteLog->frameSizes.size(), 10u);
      EXPECT_FALSE(remoteLog->hidden);
    }
    video::VideoStreamStats st;
    core::Stack::current()->withCallVideo(call.getId(), [&](video::VideoStream* s) { st = s->stats(); });
    EXPECT_GE(st.framesEncoded, 45u);
    EXPECT_EQ(st.encodeWidth, 640u);
    CallOpParam op;
    call.hangup(op);
    std::this_thread::sleep_for(500ms);
    // Both windows went with the call.
    EXPECT_EQ(VideoPreview(0).getVideoWindow().getId(), PJSUA_INVALID_ID);
    EXPECT_THROW(VideoWindow(streamWin).getInfo(), Error);
    std::lock_guard<std::mutex> l(selfLog->mu);
    EXPECT_EQ(selfLog->destroys, selfLog->streamsOpened);
  }
  ep.libDestroy();
  // It decoded ours: its receive path reports the picture size once it has
  // a decoded picture, and its decoder lost nothing.
  const std::string log = far.log();
  EXPECT_NE(log.find("Set video decoder: H264 packetization-mode=1"), std::string::npos) << log;
  EXPECT_NE(log.find("video: receiving with resolution 640 x 480"), std::string::npos) << log;
  EXPECT_NE(log.find("lost_fragments:0"), std::string::npos) << log;
}

}  // namespace
}  // namespace sipstack
