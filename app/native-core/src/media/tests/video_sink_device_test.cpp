// The in-page video device: its driver operations driven directly, and the
// colour-bar source's self-view rendered through it on a running stack.
#include "media/video_sink_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/video_sink.h"
#include "sipstack/endpoint.h"
#include "video/video_frame.h"

namespace {

using namespace sipstack;
using ::media::VideoSink;
namespace video = sipstack::video;
using namespace std::chrono_literals;

// Hand-driven time in milliseconds, so the frame-rate limit can be tested without sleeping.
std::atomic<uint64_t> gClock{1000};
uint64_t testClock() { return gClock.load(); }

// Leaves the media type at its default; the audio case of the format test overrides it.
MediaFormatVideo i420(unsigned w, unsigned h, int num = 25, int den = 1) {
  MediaFormatVideo f;
  f.id = PJMEDIA_FORMAT_I420;
  f.width = w;
  f.height = h;
  f.fpsNum = num;
  f.fpsDenum = den;
  return f;
}

VidDevParam renderParam(int rendId, const MediaFormatVideo& fmt, bool hide = false) {
  VidDevParam p;
  p.dir = PJMEDIA_DIR_RENDER;
  p.rendId = rendId;
  p.fmt = fmt;
  // The hide flag is added only together with windowHide, so an ordinary open does not mention
  // hiding at all.
  p.flags = PJMEDIA_VID_DEV_CAP_FORMAT | (hide ? PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE : 0u);
  p.windowHide = hide;
  return p;
}

// Runs the factory and its streams without a stack. VideoSink keeps its roles, clock and callback
// in static state shared by all tests, so each test has to start from reset roles and leave no
// callback behind.
class VideoSinkDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoSink::setClockForTest(&testClock);
    gClock = 1000;
    VideoSink::resetRole(0);
    VideoSink::resetRole(1);
    VideoSink::setFrameCallback([this] { ++notified; });
    ASSERT_EQ(0, factory->init());
  }
  void TearDown() override {
    // Streams go before the factory that made them. Entries already closed by a test are null and
    // skipped.
    for (auto& s : streams)
      if (s) s->destroy();
    // The callback captures this fixture, so it must be removed before the fixture is destroyed.
    VideoSink::setFrameCallback({});
    VideoSink::setClockForTest(nullptr);
    factory->destroy();
  }
  VidDevStream* open(const VidDevParam& p, pj_status_t expect = 0) {
    std::unique_ptr<VidDevStream> s;
    EXPECT_EQ(expect, factory->createStream(p, nullptr, s));
    // A refused open stores a null entry and returns null. The returned pointer stays valid when
    // the vector grows, because only the unique_ptr moves, but not after close().
    streams.push_back(std::move(s));
    return streams.back().get();
  }
  void close(VidDevStream* s) {
    for (auto& p : streams)
      if (p.get() == s) {
        p->destroy();
        // The emptied entry stays in the vector, which keeps TearDown from destroying the stream a
        // second time.
        p.reset();
      }
  }
  // A colour-bar picture of w x h handed to the stream, 70 ms after the last.
  pj_status_t put(VidDevStream* s, uint32_t w, uint32_t h, size_t shortBy = 0) {
    // 70 ms is just over the limit of one picture per 66 ms, so consecutive calls are not dropped
    // unless a test turns the clock back.
    gClock += 70;
    video::fillColourBars(picture, w, h);
    VidDevFrame f;
    f.buf = picture.data.data();
    // shortBy reduces only the stated size; the buffer itself remains complete.
    f.size = picture.data.size() - shortBy;
    return s->putFrame(f);
  }
  video::I420Frame taken(int role) {
    ::media::VideoFrame out;
    video::I420Frame f;
    // An empty frame, width 0, means that no picture was ready; the tests below rely on this.
    if (!VideoSink::takeLatestFrame(role, out)) return f;
    f.width = out.width;
    f.height = out.height;
    // Strips the header so that the colour-bar comparison sees picture data only.
    f.data.assign(out.bytes.begin() + VideoSink::kHeaderBytes, out.bytes.end());
    return f;
  }

  std::unique_ptr<VidDevFactory> factory = ::media::createVideoSinkFactory();
  std::vector<std::unique_ptr<VidDevStream>> streams;
  std::atomic<int> notified{0};
  video::I420Frame picture;
};

TEST_F(VideoSinkDeviceTest, DescribesTwoRenderDevices) {
  ASSERT_EQ(2u, factory->getDevCount());
  const char* names[] = {"Valto UI video", "Valto UI preview"};
  // The index serves as the device's render id as well: 0 for remote video, 1 for the preview.
  for (unsigned i = 0; i < 2; ++i) {
    VideoDevInfo d;
    ASSERT_EQ(0, factory->getDevInfo(i, d));
    EXPECT_EQ(names[i], d.name);
    EXPECT_EQ("ValtoUI", d.driver);
    EXPECT_EQ(PJMEDIA_DIR_RENDER, d.dir);
    EXPECT_EQ(553u, d.caps);
    ASSERT_EQ(1u, d.fmt.size());
    EXPECT_EQ(PJMEDIA_FORMAT_I420, d.fmt[0].id);
    EXPECT_EQ(640u, d.fmt[0].width);
    EXPECT_EQ(480u, d.fmt[0].height);
    EXPECT_EQ(25, d.fmt[0].fpsNum);
    VidDevParam p;
    ASSERT_EQ(0, factory->defaultParam(i, p));
    EXPECT_EQ(PJMEDIA_DIR_RENDER, p.dir);
    EXPECT_EQ(PJMEDIA_VID_INVALID_DEV, p.capId);
    EXPECT_EQ(static_cast<int>(i), p.rendId);
    EXPECT_EQ(90000u, p.clockRate);
    EXPECT_EQ(640u, p.dispSize.w);
  }
  VideoDevInfo d;
  VidDevParam p;
  // Index 2 is the first one past the end; the information, the defaults and the open all refuse
  // it with the same status.
  EXPECT_EQ(PJMEDIA_EVID_INVDEV, factory->getDevInfo(2, d));
  EXPECT_EQ(PJMEDIA_EVID_INVDEV, factory->defaultParam(2, p));
  // Device index and format are valid here, so the capture direction alone causes the refusal,
  // with a status of its own.
  VidDevParam capture = renderParam(0, i420(640, 480));
  capture.dir = PJMEDIA_DIR_CAPTURE;
  open(capture, 70004);
  open(renderParam(2, i420(640, 480)), PJMEDIA_EVID_INVDEV);
}

TEST_F(VideoSinkDeviceTest, FormatsAreCheckedAndFrameRatesCapped) {
  struct Case {
    MediaFormatVideo fmt;
    pj_status_t status;
    int num, den;
  };
  MediaFormatVideo nv12 = i420(640, 480);
  nv12.id = PJMEDIA_FORMAT_NV12;
  MediaFormatVideo audio = i420(640, 480);
  audio.type = PJMEDIA_TYPE_AUDIO;
  // Height 1088 is accepted and 1089 refused. 60/1 is cut to 30/1, and a zero denominator also
  // becomes 30/1 instead of being divided by. 30000/1001 (about 29.97) and 61/2 (30.5) are kept as
  // they are.
  for (const Case& c : {Case{i420(1920, 1088), 0, 25, 1}, Case{i420(1920, 1089), PJMEDIA_EVID_BADFORMAT, 0, 0},
                        Case{i420(0, 480), PJMEDIA_EVID_BADFORMAT, 0, 0}, Case{i420(640, 0), PJMEDIA_EVID_BADFORMAT, 0, 0},
                        Case{nv12, PJMEDIA_EVID_BADFORMAT, 0, 0}, Case{audio, PJMEDIA_EVID_BADFORMAT, 0, 0},
                        Case{i420(640, 480, 60, 1), 0, 30, 1}, Case{i420(640, 480, 30000, 1001), 0, 30000, 1001},
                        Case{i420(640, 480, 61, 2), 0, 61, 2}, Case{i420(640, 480, 25, 0), 0, 30, 1}}) {
    SCOPED_TRACE(std::to_string(c.fmt.width) + "x" + std::to_string(c.fmt.height) + "@" +
                 std::to_string(c.fmt.fpsNum) + "/" + std::to_string(c.fmt.fpsDenum));
    VidDevStream* s = open(renderParam(1, c.fmt), c.status);
    if (c.status != 0) {
      EXPECT_EQ(nullptr, s);
      continue;
    }
    VidDevCapValue v;
    // Reads the rate back from the stream, since the cap changes the stream's format and not the
    // caller's parameters.
    ASSERT_EQ(0, s->getCap(PJMEDIA_VID_DEV_CAP_FORMAT, v));
    EXPECT_EQ(c.num, v.fmt.fpsNum);
    EXPECT_EQ(c.den, v.fmt.fpsDenum);
    // Closed within the loop so that the next case does not open beside a live stream of the same
    // role.
    close(s);
  }
}

// Every stream here asks for device 0. The picture widths differ, so the role statistics tell
// which slot a stream really feeds: 320 stays in role 0, 176 and 160 land in role 1.
TEST_F(VideoSinkDeviceTest, SecondAndHiddenRemoteOpensServeThePreview) {
  VidDevStream* remote = open(renderParam(0, i420(320, 240)));
  VidDevStream* second = open(renderParam(0, i420(176, 144)));
  ASSERT_EQ(0, remote->start());
  ASSERT_EQ(0, second->start());
  EXPECT_EQ(0, put(remote, 320, 240));
  EXPECT_EQ(0, put(second, 176, 144));
  EXPECT_EQ(320u, VideoSink::roleStats(0).width);
  EXPECT_EQ(176u, VideoSink::roleStats(1).width);
  // Frees the preview role, leaving the hidden stream as its only user.
  close(second);
  VidDevStream* hidden = open(renderParam(0, i420(160, 120), true));
  ASSERT_EQ(0, hidden->start());
  EXPECT_EQ(0, put(hidden, 160, 120));
  EXPECT_EQ(160u, VideoSink::roleStats(1).width);
  VidDevCapValue v;
  ASSERT_EQ(0, hidden->getCap(PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE, v));
  EXPECT_TRUE(v.hide);
}

TEST_F(VideoSinkDeviceTest, PicturesReachTheSlotOnlyWhileRunning) {
  VidDevStream* s = open(renderParam(0, i420(320, 240)));
  EXPECT_EQ(0, put(s, 320, 240));  // not started: ignored, nobody told
  EXPECT_EQ(0u, VideoSink::roleStats(0).accepted);
  EXPECT_EQ(0, notified.load());
  ASSERT_EQ(0, s->start());
  EXPECT_EQ(0, put(s, 320, 240, 1));  // one byte short: ignored, still signalled
  EXPECT_EQ(0u, VideoSink::roleStats(0).accepted);
  EXPECT_EQ(1, notified.load());
  EXPECT_EQ(0, put(s, 320, 240));
  // The accepted picture came at 1210; the clock goes back to 1170 and put() adds 70, giving 1240.
  gClock -= 40;  // the next one only 30 ms later: dropped by the limit, still signalled
  EXPECT_EQ(0, put(s, 320, 240));
  // Three signals for the short, the accepted and the dropped picture; the one before start() gave
  // none. A signal therefore does not promise a new picture, and its receiver must cope with
  // finding nothing.
  EXPECT_EQ(3, notified.load());
  const ::media::VideoSinkRoleStats st = VideoSink::roleStats(0);
  EXPECT_EQ(1u, st.accepted);
  EXPECT_EQ(1u, st.dropped);
  const video::I420Frame f = taken(0);
  ASSERT_EQ(320u, f.width);
  EXPECT_LE(video::colourBarsError(f), 1);

  // Hiding keeps the pictures flowing; get_cap reads back the last value.
  VidDevCapValue hide;
  hide.hide = true;
  ASSERT_EQ(0, s->setCap(PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE, hide));
  VidDevCapValue v;
  ASSERT_EQ(0, s->getCap(PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE, v));
  EXPECT_TRUE(v.hide);
  // At 1310 this is 100 ms after the last accepted picture, so the limit lets it through.
  EXPECT_EQ(0, put(s, 320, 240));
  EXPECT_EQ(2u, VideoSink::roleStats(0).accepted);
  // An unsupported capability is refused for reading and writing alike.
  EXPECT_EQ(PJMEDIA_EVID_INVCAP, s->getCap(static_cast<pjmedia_vid_dev_cap>(2), v));
  EXPECT_EQ(PJMEDIA_EVID_INVCAP, s->setCap(static_cast<pjmedia_vid_dev_cap>(2), v));

  ASSERT_EQ(0, s->stop());
  EXPECT_EQ(0, put(s, 320, 240));
  EXPECT_EQ(2u, VideoSink::roleStats(0).accepted);
  // The remote picture nobody took is not shown after its stream is gone.
  close(s);
  EXPECT_FALSE(VideoSink::roleStats(0).open);
  EXPECT_EQ(0u, taken(0).width);
}

TEST_F(VideoSinkDeviceTest, LiveFormatChangeKeepsTheStreamRunning) {
  VidDevStream* s = open(renderParam(0, i420(640, 480)));
  ASSERT_EQ(0, s->start());
  // Left in the slot on purpose: without a waiting picture the check after the format change would
  // prove nothing.
  EXPECT_EQ(0, put(s, 640, 480));  // ready, not taken
  VidDevCapValue v;
  v.fmt = i420(1280, 720);
  ASSERT_EQ(0, s->setCap(PJMEDIA_VID_DEV_CAP_FORMAT, v));
  // The slot takes the new size at once, before a picture of that size arrives.
  EXPECT_EQ(1280u, VideoSink::roleStats(0).width);
  EXPECT_EQ(0u, taken(0).width) << "the picture of the old size is not delivered";
  EXPECT_EQ(0, put(s, 1280, 720));
  EXPECT_EQ(1280u, taken(0).width);
  v.fmt = i420(1920, 1200);
  EXPECT_EQ(PJMEDIA_EVID_BADFORMAT, s->setCap(PJMEDIA_VID_DEV_CAP_FORMAT, v));
  v.fmt.id = PJMEDIA_FORMAT_RGB24;
  v.fmt.width = 320;
  EXPECT_EQ(PJMEDIA_EVID_BADFORMAT, s->setCap(PJMEDIA_VID_DEV_CAP_FORMAT, v));
  // Overwrites the refused values in v with the stream's own format, showing that a failed change
  // leaves 1280x720 in force.
  ASSERT_EQ(0, s->getCap(PJMEDIA_VID_DEV_CAP_FORMAT, v));
  EXPECT_EQ(1280u, v.fmt.width);
  EXPECT_EQ(720u, v.fmt.height);
}

TEST_F(VideoSinkDeviceTest, TheLastSelfViewPictureComesBack) {
  VidDevStream* s = open(renderParam(1, i420(320, 240)));
  ASSERT_EQ(0, s->start());
  EXPECT_EQ(0, put(s, 320, 240));
  // Empties the slot, so a picture found after stop() can only be the saved one.
  EXPECT_EQ(320u, taken(1).width);
  const int before = notified.load();
  ASSERT_EQ(0, s->stop());  // the saved picture is ready again, nobody told
  EXPECT_EQ(before, notified.load());
  EXPECT_EQ(320u, taken(1).width);
  ASSERT_EQ(0, s->start());  // and again on start, with a signal
  // One more than before stop(), so this signal belongs to start() alone.
  EXPECT_EQ(before + 1, notified.load());
  EXPECT_EQ(320u, taken(1).width);
  // After a reset of the role there is nothing to bring back.
  ASSERT_EQ(0, s->stop());
  // The reset discards the saved picture too, so the restart finds none to show.
  VideoSink::resetRole(1);
  ASSERT_EQ(0, s->start());
  EXPECT_EQ(0u, taken(1).width);
}

// Two streams of one role: closing one leaves the other's pictures shown and
// the slot open.
TEST_F(VideoSinkDeviceTest, ClosingOneOfTwoStreamsOfARoleKeepsTheOther) {
  VidDevStream* remote = open(renderParam(0, i420(320, 240)));
  VidDevStream* a = open(renderParam(1, i420(320, 240)));
  VidDevStream* b = open(renderParam(1, i420(320, 240)));
  // The remote stream holds role 0 throughout, which is what sends the later open of device 0 to
  // the preview.
  for (VidDevStream* s : {remote, a, b}) ASSERT_EQ(0, s->start());
  close(a);
  ::media::VideoSinkRoleStats st = VideoSink::roleStats(1);
  EXPECT_TRUE(st.open);
  EXPECT_TRUE(st.hideRequested);
  EXPECT_EQ(0, put(b, 320, 240));
  EXPECT_EQ(320u, taken(1).width);
  // A new open of the remote device while the remote stream lives serves
  // the preview, as before.
  VidDevStream* c = open(renderParam(0, i420(176, 144)));
  ASSERT_EQ(0, c->start());
  EXPECT_EQ(0, put(c, 176, 144));
  // b and c share the slot, and the latest picture wins: 176 replaces the earlier size of 320.
  EXPECT_EQ(176u, taken(1).width);
  close(b);
  close(c);
  // The role closes only with its last stream, and role 0 is unaffected by that.
  EXPECT_FALSE(VideoSink::roleStats(1).open);
  EXPECT_TRUE(VideoSink::roleStats(0).open);
}

// On a running stack: the colour-bar source's self-view lands on the in-page
// preview device, whatever render device is asked for, at no more than one
// picture per 66 ms, and shows the bars.
TEST(VideoSinkStackTest, ColourBarSelfViewReachesThePreviewSlot) {
  // Back to the real clock, because the stack delivers pictures in real time here.
  VideoSink::setClockForTest(nullptr);
  VideoSink::resetRole(0);
  VideoSink::resetRole(1);
  Endpoint ep;
  ep.libCreate();
  EpConfig cfg;
  cfg.logConfig.consoleLevel = 0;
  ep.libInit(cfg);
  EXPECT_FALSE(VideoSink::isRegistered());
  // Registration has to follow libInit: it needs the video device layer, as the refusal after
  // shutdown at the end shows.
  ASSERT_EQ(0, VideoSink::registerSink());
  ASSERT_EQ(0, VideoSink::registerSink()) << "a second registration is a no-op";
  VidDevManager& m = ep.vidDevManager();
  // The stack assigns the ids, so devices are looked up by driver or name; -1 means not found.
  int bars = -1, remoteDev = -1, previewDev = -1, inPage = 0;
  for (const VideoDevInfo& d : m.enumDev2()) {
    if (d.driver == "Colorbar") bars = d.id;
    if (d.driver == "ValtoUI") ++inPage;
    if (d.name == "Valto UI video") remoteDev = d.id;
    if (d.name == "Valto UI preview") previewDev = d.id;
  }
  ASSERT_GE(bars, 0);
  EXPECT_EQ(2, inPage);
  ASSERT_GE(remoteDev, 0);
  ASSERT_GE(previewDev, 0);
  // 30 pictures a second, one every 33 ms, is about twice what the limit lets through, so the
  // limit has work to do.
  m.setFormat(bars, i420(320, 240, 30), true);

  std::atomic<int> signals{0};
  VideoSink::setFrameCallback([&] { ++signals; });
  VideoPreview preview(bars);
  VideoPreviewOpParam prm;
  // Asks for the remote device on purpose; the window must still report the preview device.
  prm.rendId = remoteDev;
  preview.start(prm);
  EXPECT_EQ(previewDev, preview.getVideoWindow().getInfo().renderDeviceId);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> sequences;
  ::media::VideoFrame out;
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    if (VideoSink::takeLatestFrame(1, out)) {
      sequences.push_back(out.sequence);
      video::I420Frame f;
      f.width = out.width;
      f.height = out.height;
      f.data.assign(out.bytes.begin() + VideoSink::kHeaderBytes, out.bytes.end());
      EXPECT_EQ(320u, f.width);
      EXPECT_EQ(240u, f.height);
      EXPECT_LE(video::colourBarsError(f), 2);
      EXPECT_EQ(1, out.bytes[5]) << "role byte";
    }
    // Polls far more often than every 66 ms, so a picture is normally taken before the next
    // replaces it.
    std::this_thread::sleep_for(5ms);
  }
  // The measured time is used because the loop can overrun its 1.5 s on a busy machine.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Well below the 22 or so that 1.5 s allows, which leaves room for slow start-up.
  ASSERT_GE(sequences.size(), 5u);
  // At most one picture per 66 ms was packed (about 15 a second).
  EXPECT_LE(sequences.back(), static_cast<uint32_t>(seconds * 1000 / 66) + 2);
  EXPECT_GT(signals.load(), 0);
  EXPECT_FALSE(VideoSink::roleStats(0).open) << "nothing renders remote video";
  preview.stop();
  const ::media::VideoFrame last = out;
  ep.libDestroy();
  EXPECT_FALSE(VideoSink::isRegistered()) << "the stack's shutdown destroys the driver";
  EXPECT_FALSE(VideoSink::roleStats(1).open);
  // The callback refers to the local counter, so it is removed before the test returns.
  VideoSink::setFrameCallback({});
  EXPECT_EQ(PJMEDIA_EVID_INIT, VideoSink::registerSink()) << "no video device layer after shutdown";
}

}  // namespace
