// Video calls between two accounts of the stack on 127.0.0.1: m=video with
// H.264 in the offer and answer, the colour bars decoded both ways, the
// stream controls of Call::vidSetStream, a direction change and a size
// change by re-INVITE with its media events. Calls from a far end of the
// test's own: stray packets from third parties and from the far end's own
// address neither take the incoming video over nor slow it down, a far end
// that really changes its source is still followed, a restarted camera's
// only key frame is shown however many packets it takes, and video offered
// in RTP/AVPF is answered in that profile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core/stack.h"
#include "raw_video_far_end.h"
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

// Counts the stack's log lines (the stack owns the writer; the count outlives it).
struct LogLines {
  std::atomic<size_t> count{0};
  std::mutex m;
  std::vector<std::string> last;  // the latest lines, for a failure's message
};
class LineCounter : public LogWriter {
 public:
  explicit LineCounter(std::shared_ptr<LogLines> lines) : lines_(std::move(lines)) {}
  void write(const LogEntry& e) override {
    ++lines_->count;
    std::lock_guard<std::mutex> l(lines_->m);
    if (lines_->last.size() >= 20) lines_->last.erase(lines_->last.begin());
    lines_->last.push_back(e.msg);
  }

 private:
  std::shared_ptr<LogLines> lines_;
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
    cfg.logConfig.writer = new LineCounter(lines_);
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

  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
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

// PLIs and FIRs from a third party's socket, 50 a second for 3 s, to bob's
// video RTCP port: bob's encoder makes no more key frames than before in
// the same call (per frame encoded), while alice's own requests still get
// one.
TEST_F(VideoCallTest, KeyFrameRequestsFromAThirdPartyAreDropped) {
  connect();
  ASSERT_TRUE(waitPictures(alicePics_, 10));
  uint16_t bobRtcp = 0;
  core::Stack::current()->withCallVideo(remote_->getId(), [&](video::VideoStream* s) {
    ASSERT_NE(s, nullptr);
    bobRtcp = static_cast<uint16_t>(s->localRtpPort() + 1);
  });
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(bobRtcp);
  // PLI; FIR with one request (FCI: the media source, a sequence number).
  const uint8_t pli[] = {0x81, 206, 0, 2, 1, 2, 3, 4, 0, 0, 0, 0};
  uint8_t fir[] = {0x84, 206, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto keysPerFrame = [&](std::chrono::milliseconds span, bool forge) {
    const auto before = stats(*remote_);
    const auto end = Clock::now() + span;
    for (uint8_t n = 0; Clock::now() < end; ++n) {
      if (forge) {
        fir[16] = n;
        sendto(fd, n % 2 ? pli : fir, n % 2 ? sizeof(pli) : sizeof(fir), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
      }
      std::this_thread::sleep_for(20ms);
    }
    const auto after = stats(*remote_);
    return std::pair{after.keyFramesSent - before.keyFramesSent, after.framesEncoded - before.framesEncoded};
  };
  const auto [keysBefore, framesBefore] = keysPerFrame(3s, false);
  const uint64_t requestsBefore = stats(*remote_).keyRequestsReceived;
  const auto [keys, frames] = keysPerFrame(3s, true);
  EXPECT_GE(frames, framesBefore / 2);
  EXPECT_LE(keys, keysBefore + 2) << "in " << frames << " frames; before " << keysBefore << " in " << framesBefore;
  EXPECT_EQ(stats(*remote_).keyRequestsReceived, requestsBefore);
  EXPECT_GE(stats(*remote_).rtcpForeign, 100u);
  close(fd);
  // Alice's own request still gets a key frame.
  const uint64_t keysNow = stats(*remote_).keyFramesSent;
  const auto end = Clock::now() + 5s;
  // Alice's decoder asks by PLI when its pictures break: drop some of hers.
  core::Stack::current()->withCallVideo(call_->getId(), [](video::VideoStream* s) {
    s->setReceiveFilterForTest([](uint16_t seq) { return seq % 3 != 0; });
  });
  while (stats(*remote_).keyFramesSent == keysNow && Clock::now() < end) std::this_thread::sleep_for(20ms);
  core::Stack::current()->withCallVideo(call_->getId(), [](video::VideoStream* s) { s->setReceiveFilterForTest(nullptr); });
  EXPECT_GT(stats(*remote_).keyFramesSent, keysNow);
  EXPECT_GT(stats(*remote_).keyRequestsReceived, requestsBefore);
}

// ---------------------------------------------------------------- a far end of the test's own

using testing::Look;
using testing::Shown;
using testing::Shows;

class FarEndCallTest : public VideoCallTest {
 protected:
  // The far end calls bob; bob's incoming video is watched from then on.
  void answer(testing::RawVideoFarEnd& far, Look look) {
    const std::string err = far.call("bob", port_, look);
    ASSERT_EQ(err, "");
    remote_ = bob_.waitCall();
    ASSERT_NE(remote_, nullptr);
    // The far end only sends: bob's video is on hold from the far end's side.
    ASSERT_TRUE(remote_->waitFor([](const CallInfo& ci) {
      return ci.state == PJSIP_INV_STATE_CONFIRMED && ci.media.size() >= 2 && ci.media[1].dir == PJMEDIA_DIR_DECODING;
    }));
    shows_ = std::make_shared<Shows>();
    core::Stack::current()->withCallVideo(remote_->getId(), [shows = shows_](video::VideoStream* s) {
      ASSERT_NE(s, nullptr);
      s->setDecodedFrameObserver([shows](const video::I420Frame& f) { shows->add(f); });
    });
  }
  // Waits until `n` pictures of `s` were shown, or the far end's current
  // source has sent `frames` pictures.
  bool waitShown(testing::RawVideoFarEnd& far, Shown s, size_t n, uint64_t frames) {
    const auto end = Clock::now() + 60s;  // only a hung sender gets here
    while (shows_->count(s) < n && far.sender().pictures() < frames && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return shows_->count(s) >= n;
  }
  void endCall(testing::RawVideoFarEnd& far) {
    far.hangup();
    EXPECT_TRUE(remote_->waitFor([](const CallInfo& ci) { return ci.state == PJSIP_INV_STATE_DISCONNECTED; }));
    std::lock_guard<std::mutex> l(bob_.m);
    bob_.call.reset();
    remote_ = nullptr;
  }

  std::shared_ptr<Shows> shows_;
};

// One stretch of a call: the far end's pictures sent, bob's pictures of the
// bars, the PLIs and FIRs the far end got, the stack's log lines.
struct Mark {
  Clock::time_point at;
  uint64_t frames;
  size_t bars, keyRequests, lines;
};

// Stray packets at 50 a second for 5 s during a call, from a third party's
// socket and from the far end's own address (where only the source rule
// holds them), and a third party's whole H.264 stream: bob's pictures of
// the far end keep at least half their rate measured before in the same
// call (pictures against frames sent), no picture of anyone else is shown,
// the far end gets at most 3 PLIs a second and the log does not grow by a
// line per stray. Each stray pair is a picture of its own (a key frame of
// the light grey in two packets): a stray source followed even once is
// shown, and no stray's picture passes for the far end's (pairs of noise,
// each followed, came out as concealed copies of the last picture, the
// bars, and were counted as the far end's while it was no longer
// followed). Runs sent on purpose from the far end's address, each with a
// whole frame under a fresh SSRC, restart bob's stream at most once a
// second: its PLIs and log lines stay within that, whatever the pictures
// do.
TEST_F(FarEndCallTest, StrayPacketsNeitherTakeOverTheVideoNorFloodThePeerOrTheLog) {
  enum class Attack { kPairsFromAnotherSocket, kPairsFromTheFarEndsAddress, kThirdPartyStream, kRunsFromTheFarEndsAddress };
  struct Case {
    const char* name;
    Attack attack;
    bool picturesKeepUp;
  };
  const Case cases[] = {
      {"stray pairs under fresh SSRCs from another socket", Attack::kPairsFromAnotherSocket, true},
      {"stray pairs under fresh SSRCs from the far end's own address", Attack::kPairsFromTheFarEndsAddress, true},
      {"a third party's H.264 stream from another socket", Attack::kThirdPartyStream, true},
      {"runs with a whole frame under fresh SSRCs from the far end's own address", Attack::kRunsFromTheFarEndsAddress,
       false},
  };
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  std::mt19937 rng(std::random_device{}());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawVideoFarEnd far;
    ASSERT_NO_FATAL_FAILURE(answer(far, Look::kBars));
    ASSERT_TRUE(waitShown(far, Shown::kBars, 10, 150));
    auto mark = [&] {
      return Mark{Clock::now(), far.sender().pictures(), shows_->count(Shown::kBars),
                  far.sender().keyRequests().size(), lines_->count.load()};
    };
    // The rate before, over 30 pictures sent.
    const Mark a = mark();
    while (far.sender().pictures() < a.frames + 30 && Clock::now() < a.at + 60s) std::this_thread::sleep_for(20ms);
    const Mark b = mark();
    const auto restartsBefore = stats(*remote_).sourceRestarts;

    const auto until = Clock::now() + 5s;
    size_t strays = 0;
    if (c.attack == Attack::kThirdPartyStream) {
      testing::H264Sender third;
      ASSERT_NE(third.rtpPort(), 0);
      third.start(far.stackVideo(), Look::kLight, 15);  // a key frame a second
      std::this_thread::sleep_until(until);
      third.stop();
      strays = third.pictures();
    } else {
      const int fd = c.attack == Attack::kPairsFromAnotherSocket ? other : far.sender().rtpFd();
      const bool runs = c.attack == Attack::kRunsFromTheFarEndsAddress;
      const auto every = runs ? 100ms : 20ms;
      const auto picture = testing::keyFramePair(Look::kLight);
      ASSERT_EQ(picture.size(), 2u);
      for (auto next = Clock::now(); next < until; next += every) {
        std::this_thread::sleep_until(next);
        if (runs) {
          testing::sendRtpRun(fd, far.stackVideo(), rng(), static_cast<uint16_t>(rng()), 16, 4);
        } else {
          testing::sendRtpFrame(fd, far.stackVideo(), rng(), static_cast<uint16_t>(rng()), rng(), picture);
        }
        ++strays;
      }
    }
    const Mark d = mark();
    const double before = static_cast<double>(b.bars - a.bars) / static_cast<double>(b.frames - a.frames);
    const double during = static_cast<double>(d.bars - b.bars) / static_cast<double>(std::max<uint64_t>(d.frames - b.frames, 1));
    const double secsBefore = std::chrono::duration<double>(b.at - a.at).count();
    const double secs = std::chrono::duration<double>(d.at - b.at).count();
    const auto st = stats(*remote_);
    if (c.picturesKeepUp) {
      EXPECT_GE(during, before / 2) << d.bars - b.bars << " pictures of " << d.frames - b.frames << " sent, before "
                                    << b.bars - a.bars << " of " << b.frames - a.frames;
    }
    EXPECT_EQ(shows_->count(Shown::kLight), 0u) << "of " << shows_->size() << " pictures; " << strays << " strays sent";
    EXPECT_LE(static_cast<double>(d.keyRequests - b.keyRequests), 3 * secs) << "in " << secs << " s";
    // A restart a second may log its line; nothing logs per stray.
    const double linesBefore = static_cast<double>(b.lines - a.lines) * secs / secsBefore;
    std::string lastLines;
    {
      std::lock_guard<std::mutex> l(lines_->m);
      for (const auto& line : lines_->last) lastLines += line + "\n";
    }
    EXPECT_LE(static_cast<double>(d.lines - b.lines), linesBefore + secs + 10)
        << strays << " strays sent; the latest lines:\n" << lastLines;
    EXPECT_LE(st.sourceRestarts - restartsBefore, static_cast<uint64_t>(secs) + 1);
    if (c.attack == Attack::kRunsFromTheFarEndsAddress) {
      EXPECT_GT(st.restartsHeldBack, 0u);
    }
    endCall(far);
  }
  close(other);
}

// The far end really changes its source: its camera restarts (a new SSRC
// and numbering from the same address; nine times, alternating two looks,
// more sources than libre's RTCP session has room for), or a re-INVITE
// moves its video to another port while the old port goes on sending (a
// third party could). Each time bob shows the new source's pictures before
// it has sent 45, and from the first of them on nothing of the old one;
// the log has a line per restart, not one per packet.
TEST_F(FarEndCallTest, ARealChangeOfTheFarEndsSourceIsFollowed) {
  struct Case {
    const char* name;
    bool reinvite;
    int changes;
  };
  const Case cases[] = {{"the camera restarts", false, 9}, {"a re-INVITE moves the video, the old port goes on", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawVideoFarEnd far;
    ASSERT_NO_FATAL_FAILURE(answer(far, Look::kBars));
    ASSERT_TRUE(waitShown(far, Shown::kBars, 10, 150));
    const auto restarts = stats(*remote_).sourceRestarts;
    const size_t lines = lines_->count.load();
    Shown old = Shown::kBars;
    for (int k = 0; k < c.changes; ++k) {
      SCOPED_TRACE("change " + std::to_string(k + 1));
      const Look look = k % 2 ? Look::kLight : Look::kDark;
      const Shown now = k % 2 ? Shown::kLight : Shown::kDark;
      const size_t from = shows_->size();
      if (c.reinvite) {
        ASSERT_EQ(far.moveVideo(look, true), "");
      } else {
        far.sender().start(far.stackVideo(), look);
      }
      EXPECT_TRUE(waitShown(far, now, shows_->count(now) + 10, 45)) << far.sender().pictures() << " sent";
      // Ten more from the new source.
      const uint64_t sent = far.sender().pictures();
      const auto end = Clock::now() + 60s;
      while (far.sender().pictures() < sent + 10 && Clock::now() < end) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(shows_->countAfterFirst(from, old, now), 0u);
      old = now;
    }
    // Thirty more of the last one: a line per packet would show.
    const uint64_t sent = far.sender().pictures();
    const auto end = Clock::now() + 60s;
    while (far.sender().pictures() < sent + 30 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stats(*remote_).sourceRestarts, restarts + static_cast<uint64_t>(c.changes));
    std::string lastLines;
    {
      std::lock_guard<std::mutex> l(lines_->m);
      for (const auto& line : lines_->last) lastLines += line + "\n";
    }
    EXPECT_LE(lines_->count.load() - lines, 2u * static_cast<size_t>(c.changes) + 10) << lastLines;
    endCall(far);
  }
}

// A far end offering its video in RTP/AVPF is answered in that profile (with
// our feedback attributes) and its pictures are shown.
TEST_F(FarEndCallTest, AVideoOfferInRtpAvpfIsAnsweredInItsProfileAndShown) {
  testing::RawVideoFarEnd far;
  far.setVideoProfile("RTP/AVPF");
  ASSERT_NO_FATAL_FAILURE(answer(far, Look::kBars));
  const std::string sdp = far.stackAnswer();
  const size_t m = sdp.find("m=video ");
  ASSERT_NE(m, std::string::npos) << sdp;
  EXPECT_EQ(sdp.substr(m, sdp.find("\r\n", m) - m),
            "m=video " + std::to_string(ntohs(far.stackVideo().sin_port)) + " RTP/AVPF 97")
      << sdp;
  EXPECT_NE(sdp.find("a=rtcp-fb:* nack pli", m), std::string::npos) << sdp;
  EXPECT_TRUE(waitShown(far, Shown::kBars, 10, 150));
  endCall(far);
}

// The far end's camera restarts (a new SSRC and numbering from the same
// address, 50 to 200 ms after the old source's last picture) with a key
// frame of 4, 45 or 76 packets, and the far end answers no PLI or FIR: that
// key frame is the new source's only one. At least half of the new
// source's first 30 pictures (two seconds of them) are shown. A call per
// case: the decoder holds nothing but the bars, which no picture of the new
// source decoded on a missing key frame's place can pass for.
TEST_F(FarEndCallTest, ARestartedCameraIsShownFromItsOnlyKeyFrame) {
  struct Case {
    int gapMs;
    size_t keyFramePackets;
  };
  const Case cases[] = {{50, 4}, {200, 4}, {50, 45}, {200, 45}, {50, 76}, {200, 76}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a key frame of " + std::to_string(c.keyFramePackets) + " packets, " + std::to_string(c.gapMs) +
                 " ms after the old source");
    testing::RawVideoFarEnd far;
    ASSERT_NO_FATAL_FAILURE(answer(far, Look::kBars));
    ASSERT_TRUE(waitShown(far, Shown::kBars, 10, 150));
    const auto restarts = stats(*remote_).sourceRestarts;
    const uint32_t oldSsrc = far.sender().ssrc();
    const size_t from = shows_->size();
    far.sender().restartAfter(std::chrono::milliseconds(c.gapMs), Look::kDark, c.keyFramePackets, false);
    const auto end = Clock::now() + 60s;  // only a hung sender gets there
    while (far.sender().ssrc() == oldSsrc && Clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_NE(far.sender().ssrc(), oldSsrc);
    while (far.sender().pictures() < 30 && Clock::now() < end) std::this_thread::sleep_for(20ms);
    const uint64_t sent = far.sender().pictures();
    EXPECT_GE(shows_->countFrom(from, Shown::kDark), 15u)
        << "of " << sent << " sent; " << shows_->size() - from << " pictures shown";
    EXPECT_EQ(stats(*remote_).sourceRestarts, restarts + 1);
    EXPECT_FALSE(far.sender().keyRequests().empty());  // asked for, never answered
    endCall(far);
  }
}

}  // namespace
}  // namespace sipstack
