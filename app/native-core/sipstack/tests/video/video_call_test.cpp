// Video calls between two accounts of the stack on 127.0.0.1: m=video with
// H.264 in the offer and answer, the colour bars decoded both ways, the
// stream controls of Call::vidSetStream, a direction change and a size
// change by re-INVITE with its media events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/stack.h"
#include "sipp_peer.h"
#include "sipstack/audio_device.h"
#include "sipstack/sipstack.h"
#include "video/video_frame.h"

namespace sipstack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one side decodes (through the stream's own observer seam).
struct Pictures {
  std::mutex m;
  size_t count = 0;
  video::I420Frame last;
  int worstError = 0;
  void add(const video::I420Frame& f) {
    std::lock_guard<std::mutex> l(m);
    ++count;
    last = f;
  }
  size_t n() {
    std::lock_guard<std::mutex> l(m);
    return count;
  }
};

class VideoCall : public Call {
 public:
  using Call::Call;
  void onCallState(OnCallStateParam&) override { changed(); }
  void onCallMediaState(OnCallMediaStateParam&) override { changed(); }
  void onCallMediaEvent(OnCallMediaEventParam& prm) override {
    std::lock_guard<std::mutex> l(mu_);
    events.push_back(prm);
    cv_.notify_all();
  }
  bool waitFor(std::function<bool(const CallInfo&)> pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      try {
        return pred(getInfo());
      } catch (...) {
        return false;
      }
    });
  }
  bool waitEvent(pjmedia_event_type t, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(events.begin(), events.end(), [t](auto& e) { return e.ev.type == t; });
    });
  }
  std::vector<OnCallMediaEventParam> eventsCopy() {
    std::lock_guard<std::mutex> l(mu_);
    return events;
  }

 private:
  void changed() {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OnCallMediaEventParam> events;
};

class Answerer : public Account {
 public:
  std::unique_ptr<VideoCall> call;
  std::mutex m;
  std::condition_variable cv;
  void onIncomingCall(OnIncomingCallParam& prm) override {
    std::lock_guard<std::mutex> l(m);
    call = std::make_unique<VideoCall>(*this, prm.callId);
    CallOpParam op(true);
    op.statusCode = 200;
    call->answer(op);
    cv.notify_all();
  }
  VideoCall* waitCall() {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, 5s, [&] { return call != nullptr; });
    return call.get();
  }
};

bool videoActive(const CallInfo& ci, pjmedia_dir dir = PJMEDIA_DIR_ENCODING_DECODING) {
  return ci.state == PJSIP_INV_STATE_CONFIRMED && ci.media.size() >= 2 && ci.media[1].type == PJMEDIA_TYPE_VIDEO &&
         ci.media[1].status == PJSUA_CALL_MEDIA_ACTIVE && ci.media[1].dir == dir;
}

class VideoCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep_.libCreate();
    EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    ep_.libInit(cfg);
    TransportConfig tc;
    tc.boundAddress = "127.0.0.1";
    for (int attempt = 0; attempt < 5; ++attempt) {
      tc.port = static_cast<unsigned>(testing::freePort());
      port_ = static_cast<int>(tc.port);
      try {
        ep_.transportCreate(PJSIP_TRANSPORT_UDP, tc);
        break;
      } catch (const Error&) {
        if (attempt == 4) throw;
      }
    }
    ep_.libStart();
    ep_.audDevManager().setNullDev();
    ep_.videoCodecSetPriority("H264", 200);
    VidCodecParam p = ep_.getVideoCodecParam("H264");
    p.encFmt.width = 640;
    p.encFmt.height = 480;
    p.encFmt.fpsNum = 15;
    ep_.setVideoCodecParam("H264", p);
    AccountConfig ac;
    ac.videoConfig.autoShowIncoming = true;
    ac.videoConfig.autoTransmitOutgoing = true;
    ac.videoConfig.defaultCaptureDevice = 0;
    ac.videoConfig.defaultRenderDevice = 0;
    ac.idUri = "sip:alice@127.0.0.1";
    alice_.create(ac);
    ac.idUri = "sip:bob@127.0.0.1";
    bob_.create(ac);
  }
  void TearDown() override {
    call_.reset();
    bob_.call.reset();
    ep_.libDestroy();
  }
  void connect() {
    call_ = std::make_unique<VideoCall>(alice_);
    call_->makeCall("sip:bob@127.0.0.1:" + std::to_string(port_), CallOpParam(true));
    remote_ = bob_.waitCall();
    ASSERT_NE(remote_, nullptr);
    ASSERT_TRUE(call_->waitFor([](const CallInfo& ci) { return videoActive(ci); }));
    ASSERT_TRUE(remote_->waitFor([](const CallInfo& ci) { return videoActive(ci); }));
    observe(*call_, alicePics_);
    observe(*remote_, bobPics_);
  }
  static void observe(Call& c, Pictures& pics) {
    core::Stack::current()->withCallVideo(c.getId(), [&](video::VideoStream* s) {
      ASSERT_NE(s, nullptr);
      s->setDecodedFrameObserver([&pics](const video::I420Frame& f) { pics.add(f); });
    });
  }
  static video::VideoStreamStats stats(Call& c) {
    video::VideoStreamStats st;
    core::Stack::current()->withCallVideo(c.getId(), [&](video::VideoStream* s) {
      if (s) st = s->stats();
    });
    return st;
  }
  static bool waitPictures(Pictures& p, size_t n, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (p.n() < n && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return p.n() >= n;
  }
  static void expectBars(Pictures& p, uint32_t w, uint32_t h) {
    std::lock_guard<std::mutex> l(p.m);
    EXPECT_EQ(p.last.width, w);
    EXPECT_EQ(p.last.height, h);
    EXPECT_LT(video::colourBarsError(p.last), 12);
  }

  Endpoint ep_;
  int port_ = 0;
  Account alice_;
  Answerer bob_;
  std::unique_ptr<VideoCall> call_;
  VideoCall* remote_ = nullptr;
  Pictures alicePics_, bobPics_;
};

TEST_F(VideoCallTest, ColourBarsBothWaysAndTheStreamControls) {
  connect();
  EXPECT_EQ(call_->vidGetStreamIdx(), 1);
  EXPECT_EQ(remote_->vidGetStreamIdx(), 1);
  ASSERT_TRUE(waitPictures(bobPics_, 15));
  ASSERT_TRUE(waitPictures(alicePics_, 15));
  expectBars(bobPics_, 640, 480);
  expectBars(alicePics_, 640, 480);

  // Camera off: nothing more arrives; on again: pictures again.
  CallVidSetStreamParam prm;
  call_->vidSetStream(PJSUA_CALL_VID_STRM_STOP_TRANSMIT, prm);
  std::this_thread::sleep_for(300ms);
  const size_t stopped = bobPics_.n();
  std::this_thread::sleep_for(700ms);
  EXPECT_LE(bobPics_.n(), stopped + 1);
  call_->vidSetStream(PJSUA_CALL_VID_STRM_START_TRANSMIT, prm);
  EXPECT_TRUE(waitPictures(bobPics_, stopped + 10));
  expectBars(bobPics_, 640, 480);

  // Key frame on request; another capture device.
  const uint64_t keys = stats(*call_).keyFramesSent;
  call_->vidSetStream(PJSUA_CALL_VID_STRM_SEND_KEYFRAME, prm);
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(stats(*call_).keyFramesSent, keys);
  // The colour-bar source is the only capture device here: the change
  // closes the running capture and opens the named device anew.
  const int bars = ep_.vidDevManager().lookupDev("Colorbar", "Colorbar generator");
  prm.capDev = bars;
  call_->vidSetStream(PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV, prm);
  EXPECT_EQ(call_->getInfo().media[1].videoCapDev, bars);
  const size_t before = bobPics_.n();
  EXPECT_TRUE(waitPictures(bobPics_, before + 10));

  // A picture_fast_update INFO from the far end asks for one too.
  const uint64_t bobKeys = stats(*remote_).keyFramesSent;
  CallSendRequestParam info;
  info.method = "INFO";
  info.txOption.contentType = "application/media_control+xml";
  info.txOption.msgBody =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<media_control>\r\n <vc_primitive>\r\n  <to_encoder>\r\n"
      "   <picture_fast_update/>\r\n  </to_encoder>\r\n </vc_primitive>\r\n</media_control>\r\n";
  call_->sendRequest(info);
  std::this_thread::sleep_for(400ms);
  EXPECT_GT(stats(*remote_).keyFramesSent, bobKeys);

  // Wrong uses.
  prm.medIdx = 0;
  EXPECT_THROW(call_->vidSetStream(PJSUA_CALL_VID_STRM_SEND_KEYFRAME, prm), Error);
  prm.medIdx = -1;
  EXPECT_THROW(call_->vidSetStream(PJSUA_CALL_VID_STRM_ADD, prm), Error);
}

TEST_F(VideoCallTest, DirectionChangeByReinvite) {
  connect();
  ASSERT_TRUE(waitPictures(alicePics_, 5));
  CallVidSetStreamParam prm;
  prm.dir = PJMEDIA_DIR_ENCODING;  // alice only sends
  call_->vidSetStream(PJSUA_CALL_VID_STRM_CHANGE_DIR, prm);
  ASSERT_TRUE(call_->waitFor([](const CallInfo& ci) { return videoActive(ci, PJMEDIA_DIR_ENCODING); }));
  ASSERT_TRUE(remote_->waitFor([](const CallInfo& ci) {
    return ci.media.size() >= 2 && ci.media[1].dir == PJMEDIA_DIR_DECODING;
  }));
  std::this_thread::sleep_for(300ms);
  const size_t a = alicePics_.n(), b = bobPics_.n();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(alicePics_.n(), a + 1);  // bob's camera went off
  EXPECT_GE(bobPics_.n(), b + 10);
  // Both ways again.
  prm.dir = PJMEDIA_DIR_ENCODING_DECODING;
  call_->vidSetStream(PJSUA_CALL_VID_STRM_CHANGE_DIR, prm);
  ASSERT_TRUE(call_->waitFor([](const CallInfo& ci) { return videoActive(ci); }));
  EXPECT_TRUE(waitPictures(alicePics_, a + 10));
  expectBars(alicePics_, 640, 480);
}

TEST_F(VideoCallTest, ASizeChangeMidCallGivesFormatChangedAndAKeyFrameRequest) {
  connect();
  ASSERT_TRUE(waitPictures(bobPics_, 5));
  VidCodecParam p = ep_.getVideoCodecParam("H264");
  p.encFmt.width = 1280;
  p.encFmt.height = 720;
  ep_.setVideoCodecParam("H264", p);
  // The new encoder size takes effect with the next offer/answer.
  CallOpParam op(true);
  op.opt.flag = PJSUA_CALL_UNHOLD;
  call_->reinvite(op);
  ASSERT_TRUE(remote_->waitEvent(PJMEDIA_EVENT_FMT_CHANGED));
  std::this_thread::sleep_for(300ms);  // the reports that follow it
  auto ev = remote_->eventsCopy();
  auto fc = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.ev.type == PJMEDIA_EVENT_FMT_CHANGED; });
  EXPECT_EQ(fc->medIdx, 1u);
  EXPECT_EQ(fc->ev.data.fmtChanged.newWidth, 1280u);
  EXPECT_EQ(fc->ev.data.fmtChanged.newHeight, 720u);
  ASSERT_NE(fc + 1, ev.end());
  EXPECT_EQ((fc + 1)->ev.type, PJMEDIA_EVENT_KEYFRAME_MISSING);
  // Whole 720p pictures after the requested key frame.
  const size_t n = bobPics_.n();
  EXPECT_TRUE(waitPictures(bobPics_, n + 10));
  expectBars(bobPics_, 1280, 720);
  EXPECT_GE(stats(*call_).keyRequestsReceived, 1u);
  ev = remote_->eventsCopy();
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.ev.type == PJMEDIA_EVENT_KEYFRAME_FOUND; }));
}

}  // namespace
}  // namespace sipstack
