// The video device layer against V4L2 replies from a table, the colour-bar
// source, and a recording render driver: enumeration, capture ports (formats,
// sizes, rates, asynchronous close), render ports (live format change),
// preview windows and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_video_devices.h"
#include "sipstack/video.h"
#include "video/video_devices.h"
#include "video/video_ports.h"
#include "video/video_windows.h"

namespace sipstack::video::test {
namespace {

using namespace std::chrono_literals;

// Collects pictures; waits for a number of them.
class FrameCollector : public FrameSink {
 public:
  // Only size, validity and the colour-bar error are kept, so the error is worked out here while
  // the picture is at hand. Everything happens under mu_, which waitFor() and frames() take too,
  // so a reader sees whole entries.
  void onFrame(const I420Frame& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back({f.width, f.height, colourBarsError(f), f.valid()});
    cv_.notify_all();
  }
  // Counts everything since construction, not since the call: waitFor(3) returns at once when
  // three pictures are already in. Returns false if the limit passes first.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  struct Seen {
    uint32_t w, h;
    int error;
    bool valid;
  };
  // Hands out a copy, so a test can walk it while more pictures arrive. Two calls may therefore
  // differ in length; compare them only once the port is closed.
  std::vector<Seen> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> frames_;
};

class EventCollector : public PortEventSink {
 public:
  void onDeviceError(const VidDevErrorEvent& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::vector<VidDevErrorEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<VidDevErrorEvent> events_;
};

class VideoDevicesTest : public ::testing::Test {
 protected:
  // Every test calls this first, with its table of cameras; an empty table leaves the colour bars
  // as the only device. The log callback holds `this`, so the layer must be shut down before the
  // fixture goes, which TearDown() does. The ASSERT leaves only this helper, not the calling test.
  void start(std::vector<FakeCamera> cams) {
    counters_ = std::make_shared<FakeCounters>();
    VideoDevices::startUp(std::make_unique<FakeV4l2Io>(std::move(cams), counters_),
                          [this](int, const std::string& text) {
                            std::lock_guard<std::mutex> lock(logMu_);
                            logLines_.push_back(text);
                          });
    devs_ = VideoDevices::current();
    ASSERT_TRUE(devs_);
  }
  // Gives up the fixture's own reference before shutting the layer down. Tests that shut down
  // themselves come through here a second time, so both steps must work on a layer that is already
  // gone.
  void TearDown() override {
    devs_.reset();
    VideoDevices::shutDown();
  }
  // The value for "not found" is -3 because pjmedia takes -1 and -2 as the default capture and
  // render devices: a misspelt name must not quietly open a default device.
  int idOf(const std::string& driver, const std::string& name) {
    for (const auto& d : devs_->all())
      if (d.driver == driver && d.name == name) return d.id;
    return -3;
  }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(logMu_);
    for (const auto& l : logLines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The returned log is shared with the factory, so a test can still read it after the driver is
  // destroyed. All factories of a test count into the same destroyed_. The default limit is 1920 *
  // 1088 = 2088960 pixels, which a 1920x1089 picture (2090880) just exceeds.
  std::shared_ptr<RenderLog> addRenderDriver(const std::string& driver, std::vector<std::string> names,
                                             unsigned maxPixels = 1920 * 1088, pj_status_t putResult = 0) {
    auto log = std::make_shared<RenderLog>();
    EXPECT_EQ(0, devs_->registerFactory(std::make_unique<RecordingFactory>(driver, std::move(names), log, destroyed_, 0,
                                                                           maxPixels, putResult)));
    return log;
  }

  static FakeCamera camera(const std::string& path, const std::string& card, uint32_t pix,
                           std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    FakeCamera c;
    c.path = path;
    c.card = card;
    // The interval is in seconds per picture, as V4L2 gives it: {1, 30} is 30 pictures a second,
    // the inverse of fpsNum over fpsDenum.
    c.formats.push_back(FakeFormat{pix, std::move(sizes), {{1, 30}}});
    return c;
  }

  std::shared_ptr<FakeCounters> counters_;
  std::shared_ptr<VideoDevices> devs_;
  std::shared_ptr<std::atomic<int>> destroyed_ = std::make_shared<std::atomic<int>>(0);
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

TEST_F(VideoDevicesTest, EnumeratesCamerasFormatsAndTheColourBarSource) {
  FakeCamera multi;
  multi.path = "/dev/video0";
  multi.card = "Integrated Camera";
  // MJPEG stands first here on purpose: the list checked below has it last, so the order must come
  // from the device layer and not from the camera.
  multi.formats = {FakeFormat{V4L2_PIX_FMT_MJPEG, {{1280, 720}}, {{1, 30}}},
                   FakeFormat{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}}, {{1, 30}, {1, 15}}},
                   FakeFormat{v4l2_fourcc('B', 'G', 'R', '4'), {{640, 480}}, {{1, 30}}}};  // not converted: skipped
  FakeCamera broken = camera("/dev/video1", "Broken", V4L2_PIX_FMT_YUYV, {{640, 480}});
  broken.failQuerycap = true;
  FakeCamera busy = camera("/dev/video2", "Busy", V4L2_PIX_FMT_YUYV, {{640, 480}});
  busy.failOpen = true;
  FakeCamera metadata = camera("/dev/video3", "Metadata node", V4L2_PIX_FMT_YUYV, {{640, 480}});
  metadata.caps = V4L2_CAP_STREAMING;  // no capture: e.g. the metadata node of a UVC camera
  FakeCamera nv12 = camera("/dev/video4", "NV12 cam", V4L2_PIX_FMT_NV12, {{1920, 1080}});
  // Intervals turn over into rates: 1001/30000 s becomes fpsNum 30000 with fpsDenum 1001, about
  // 29.97 a second, while 0/30 is left out. One size with one usable rate gives the single format
  // expected below.
  nv12.formats[0].intervals = {{0, 30}, {1001, 30000}};  // a x/0 rate is no rate
  start({multi, broken, busy, metadata, nv12});

  const VideoDevInfoVector2 all = devs_->all();
  // Of the five cameras the one failing its query, the one that cannot be opened and the one
  // without capture drop out. Two cameras and the colour bars remain, and ids have no gaps for
  // those left out.
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("Integrated Camera", all[0].name);
  EXPECT_EQ("v4l2", all[0].driver);
  EXPECT_EQ(PJMEDIA_DIR_CAPTURE, all[0].dir);
  // Uncompressed formats first, every size and rate, MJPEG last.
  ASSERT_EQ(5u, all[0].fmt.size());
  // Five entries: YUYV has two sizes at two rates each, so 640x480 at 30 and 15, then 320x240 at
  // 30 and 15, and MJPEG adds one at index 4. The third pixel format adds none.
  EXPECT_EQ(PJMEDIA_FORMAT_YUY2, all[0].fmt[0].id);
  EXPECT_EQ(640u, all[0].fmt[0].width);
  EXPECT_EQ(30, all[0].fmt[0].fpsNum);
  EXPECT_EQ(15, all[0].fmt[1].fpsNum);
  EXPECT_EQ(320u, all[0].fmt[2].width);
  EXPECT_EQ(PJMEDIA_FORMAT_MJPEG, all[0].fmt[4].id);
  EXPECT_EQ("NV12 cam", all[1].name);
  ASSERT_EQ(1u, all[1].fmt.size());
  EXPECT_EQ(30000, all[1].fmt[0].fpsNum);
  EXPECT_EQ(1001, all[1].fmt[0].fpsDenum);
  EXPECT_EQ("Colorbar generator", all[2].name);
  EXPECT_EQ("Colorbar", all[2].driver);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<int>(i), all[i].id);
  EXPECT_EQ(0, counters_->openFds.load()) << "enumeration leaves no device open";
  EXPECT_EQ(0, devs_->resolve(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, PJMEDIA_DIR_CAPTURE));
  EXPECT_EQ(PJMEDIA_VID_INVALID_DEV, devs_->resolve(PJMEDIA_VID_DEFAULT_RENDER_DEV, PJMEDIA_DIR_RENDER));
}

TEST_F(VideoDevicesTest, RegisteredDriversFollowAndRescanKeepsRememberedFormats) {
  start({camera("/dev/video0", "Cam", V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}})});
  addRenderDriver("ValtoUI", {"Valto UI video", "Valto UI preview"});
  ASSERT_EQ(4u, devs_->count());
  // Ids follow the order of registration: camera 0, colour bars 1, then the driver's two devices
  // as 2 and 3. Its first device thereby becomes the default for rendering.
  EXPECT_EQ(2, idOf("ValtoUI", "Valto UI video"));
  EXPECT_EQ(2, devs_->resolve(PJMEDIA_VID_DEFAULT_RENDER_DEV, PJMEDIA_DIR_RENDER));

  MediaFormatVideo f;
  f.id = PJMEDIA_FORMAT_YUY2;
  f.width = 1280;
  f.height = 720;
  f.fpsNum = 30;
  // The last argument asks for the format to be kept. It has to survive the refresh(), and the two
  // reads after it show that reading does not use it up.
  devs_->setFormat(0, f, true);
  devs_->refresh();
  MediaFormatVideo got;
  ASSERT_EQ(0, devs_->captureFormat(0, got, true));
  EXPECT_EQ(1280u, got.width);
  ASSERT_EQ(0, devs_->captureFormat(0, got, true));
  EXPECT_EQ(1280u, got.width) << "a kept format stays";

  // A driver whose init fails is destroyed once and not listed.
  auto log = std::make_shared<RenderLog>();
  EXPECT_EQ(PJMEDIA_EVID_INIT, devs_->registerFactory(std::make_unique<RecordingFactory>(
                                   "Other", std::vector<std::string>{"x"}, log, destroyed_, PJMEDIA_EVID_INIT)));
  EXPECT_EQ(1, destroyed_->load());
  EXPECT_EQ(4u, devs_->count());
}

// One camera with a single format and size, and the size a port asks of it. Where the two sizes
// differ, the picture must be scaled on its way; odd sizes and padded lines exercise the chroma
// and stride arithmetic.
struct CaptureCase {
  const char* name;
  uint32_t pix;
  uint32_t camW, camH;     // the camera's only size
  uint32_t askW, askH;     // what the port asks for
  uint32_t padBy = 0;      // line padding of the camera's buffers
};

class CaptureFormats : public VideoDevicesTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureFormats, CameraPicturesArriveAsColourBarsAtTheAskedSize) {
  const CaptureCase& c = GetParam();
  FakeCamera cam = camera("/dev/video0", "Cam", c.pix, {{c.camW, c.camH}});
  cam.padBy = c.padBy;
  start({cam});
  FrameCollector sink;
  auto port = openCapturePort(0, c.askW, c.askH, 30, &sink);
  ASSERT_TRUE(port);
  ASSERT_TRUE(sink.waitFor(3));
  port->close();
  // Taken after close(), so it is the final count. The 100 ms pause below is about five pictures'
  // time for this fake camera, enough for a late one to show up.
  const size_t n = sink.frames().size();
  for (const auto& f : sink.frames()) {
    EXPECT_TRUE(f.valid);
    EXPECT_EQ(c.askW, f.w);
    EXPECT_EQ(c.askH, f.h);
    // Converting and scaling round the colours and soften the edges between bars, hence a
    // tolerance; the directly painted source is held to 0 at 352x288 further down.
    EXPECT_LE(f.error, 12) << c.name;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n, sink.frames().size()) << "nothing arrives after close()";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureFormats,
    ::testing::Values(CaptureCase{"yuyv", V4L2_PIX_FMT_YUYV, 640, 480, 640, 480},
                      CaptureCase{"nv12 scaled", V4L2_PIX_FMT_NV12, 640, 480, 320, 240},
                      CaptureCase{"i420", V4L2_PIX_FMT_YUV420, 320, 240, 320, 240},
                      CaptureCase{"i420 odd", V4L2_PIX_FMT_YUV420, 35, 19, 35, 19},
                      CaptureCase{"nv12 odd", V4L2_PIX_FMT_NV12, 33, 17, 33, 17},
                      CaptureCase{"yuyv odd scaled", V4L2_PIX_FMT_YUYV, 35, 19, 67, 41},
                      CaptureCase{"i420 padded", V4L2_PIX_FMT_YUV420, 35, 19, 35, 19, 30},
                      CaptureCase{"nv12 padded", V4L2_PIX_FMT_NV12, 64, 48, 64, 48, 64},
                      CaptureCase{"yuyv padded", V4L2_PIX_FMT_YUYV, 33, 17, 33, 17, 12}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name and wants each
      // name once: "nv12 odd" becomes "nv12_odd". The names in the table must stay distinct after
      // this replacement.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(VideoDevicesTest, ShortAndUndecodablePicturesAreDropped) {
  FakeCamera shortCam = camera("/dev/video0", "Short", V4L2_PIX_FMT_YUV420, {{33, 17}});
  // A single missing byte is enough for the picture to count as short and be dropped whole.
  shortCam.shortBy = 1;
  start({shortCam, camera("/dev/video1", "Jpeg", V4L2_PIX_FMT_MJPEG, {{320, 240}})});
  FrameCollector a, b;
  auto p1 = openCapturePort(0, 33, 17, 30, &a);
  auto p2 = openCapturePort(1, 320, 240, 30, &b);
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p2);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (counters_->pictures.load() < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Empty collectors prove nothing unless the cameras did produce pictures, so this is checked
  // before them.
  EXPECT_GE(counters_->pictures.load(), 10);
  EXPECT_TRUE(a.frames().empty());
  EXPECT_TRUE(b.frames().empty());
}

TEST_F(VideoDevicesTest, CameraFailureIsReportedAsDeviceError) {
  FakeCamera c = camera("/dev/video0", "Flaky", V4L2_PIX_FMT_YUYV, {{320, 240}});
  c.failDqbufAfter = 2;
  start({c});
  FrameCollector sink;
  EventCollector events;
  auto port = openCapturePort(0, 320, 240, 30, &sink, &events);
  ASSERT_TRUE(port);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (events.events().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Exactly one event, although the port stays open after the failure. It is an ASSERT because the
  // lines below index the first element.
  ASSERT_EQ(1u, events.events().size());
  EXPECT_EQ(0, events.events()[0].devId);
  EXPECT_EQ(PJMEDIA_DIR_CAPTURE, events.events()[0].dir);
  EXPECT_EQ(PJMEDIA_EVID_SYSERR, events.events()[0].status);
  port->close();
}

TEST_F(VideoDevicesTest, ColourBarPortDeliversTheAskedSizeAndAboutTheAskedRate) {
  start({});
  const int bars = idOf("Colorbar", "Colorbar generator");
  ASSERT_EQ(0, bars);
  FrameCollector sink;
  const auto t0 = std::chrono::steady_clock::now();
  auto port = openCapturePort(bars, 352, 288, 20, &sink);
  ASSERT_TRUE(port);
  std::this_thread::sleep_for(1s);
  port->close();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto frames = sink.frames();
  // About 20 per second: loose bounds, the machine is shared.
  EXPECT_GE(frames.size(), static_cast<size_t>(5));
  // The ceiling follows the time really spent, since a loaded machine may sleep longer than asked:
  // 1.0 s gives 20 * 2 + 3 = 43 pictures.
  EXPECT_LE(frames.size(), static_cast<size_t>(secs * 20 * 2 + 3));
  for (const auto& f : frames) {
    EXPECT_EQ(352u, f.w);
    EXPECT_EQ(288u, f.h);
    EXPECT_EQ(0, f.error);
  }
}

TEST_F(VideoDevicesTest, AFasterCameraIsBroughtDownToAboutTheAskedRate) {
  start({camera("/dev/video0", "Fast", V4L2_PIX_FMT_YUYV, {{160, 120}})});  // a picture per 20 ms
  FrameCollector sink;
  auto port = openCapturePort(0, 160, 120, 10, &sink);
  ASSERT_TRUE(port);
  std::this_thread::sleep_for(1s);
  port->close();
  const int delivered = static_cast<int>(sink.frames().size());
  const int produced = counters_->pictures.load();
  // About 10 of about 50: loose bounds, the machine is shared.
  EXPECT_GE(delivered, 3);
  EXPECT_LE(delivered, 16);
  // Compares with what the camera really made, so the test still shows thinning out on a slow
  // machine: 10 delivered of 50 passes as 20 < 50, while passing on every second picture would
  // fail.
  EXPECT_LT(delivered * 2, produced);
}

TEST_F(VideoDevicesTest, ColourBarsWithARateOfZeroDenominatorStillRun) {
  start({});
  MediaFormatVideo f;
  f.id = PJMEDIA_FORMAT_I420;
  f.width = 33;
  f.height = 17;
  f.fpsNum = 30;
  f.fpsDenum = 0;
  devs_->setFormat(0, f, false);
  FrameCollector sink;
  // Zeros for width, height and rate leave all three to the format set above, so 33x17 must come
  // out. At the default rate, half a second holds about 15 pictures, well inside the bounds of 3
  // and 60.
  auto port = openCapturePort(0, 0, 0, 0, &sink);  // the remembered format decides
  ASSERT_TRUE(port);
  std::this_thread::sleep_for(500ms);
  port->close();
  // Painted at the default rate of 30, not as fast as it can.
  EXPECT_GE(sink.frames().size(), 3u);
  EXPECT_LE(sink.frames().size(), 60u);
  for (const auto& fr : sink.frames()) {
    EXPECT_EQ(33u, fr.w);
    EXPECT_EQ(17u, fr.h);
    EXPECT_LE(fr.error, 1);
  }
}

TEST_F(VideoDevicesTest, ColourBarStreamChangesSizeWhileRunning) {
  start({});
  struct Cb : VidDevStreamCallback {
    std::mutex mu;
    std::vector<size_t> sizes;
    void onCapture(VidDevStream&, const VidDevFrame& f) override {
      std::lock_guard<std::mutex> lock(mu);
      sizes.push_back(f.size);
    }
  } cb;
  VidDevParam p;
  p.dir = PJMEDIA_DIR_CAPTURE;
  p.capId = 0;
  p.fmt.id = PJMEDIA_FORMAT_I420;
  p.fmt.width = 64;
  p.fmt.height = 48;
  // At 100 a second a picture is due every 10 ms while the size changes every 5 ms, so changes
  // fall between and during paintings.
  p.fmt.fpsNum = 100;
  std::unique_ptr<VidDevStream> s;
  ASSERT_EQ(0, devs_->openStream(p, &cb, s));
  ASSERT_EQ(0, s->start());
  VidDevCapValue v;
  for (unsigned i = 0; i < 20; ++i) {  // changes race the painting thread
    v.fmt = p.fmt;
    // Widths run from 64 to 72 and heights from 47 to 49, odd ones included. The last round, i =
    // 19, gives 64 + 2 * 4 = 72 by 47 + 1 = 48.
    v.fmt.width = 64 + 2 * (i % 5);
    v.fmt.height = 47 + i % 3;
    ASSERT_EQ(0, s->setCap(PJMEDIA_VID_DEV_CAP_FORMAT, v));
    std::this_thread::sleep_for(5ms);
  }
  // Time for about five more pictures, so the last one recorded has the final size. The stream is
  // then stopped and destroyed before the sizes are judged, and before `cb` goes out of scope.
  std::this_thread::sleep_for(50ms);
  s->stop();
  s->destroy();
  std::lock_guard<std::mutex> lock(cb.mu);
  ASSERT_FALSE(cb.sizes.empty());
  EXPECT_EQ(I420Frame::sizeFor(v.fmt.width, v.fmt.height), cb.sizes.back());
}

TEST_F(VideoDevicesTest, CloseReturnsWhileASlowCameraStopsAndAReopenWaitsForIt) {
  FakeCamera slow = camera("/dev/video0", "Slow", V4L2_PIX_FMT_YUYV, {{320, 240}});
  slow.stopDelayMs = 400;
  start({slow});
  FrameCollector sink;
  auto port = openCapturePort(0, 320, 240, 30, &sink);
  ASSERT_TRUE(port);
  ASSERT_TRUE(sink.waitFor(1));
  port->close();
  // Must be read straight after close(): the camera takes 400 ms to stop, and only within that
  // time does a count of 0 show that close() did not wait.
  EXPECT_EQ(0, counters_->streamOffDone.load()) << "close() returned before the camera stopped";
  const std::string key = devs_->deviceKey(0);
  EXPECT_TRUE(devs_->stopping(key));

  FrameCollector sink2;
  auto again = openCapturePort(0, 320, 240, 30, &sink2);
  ASSERT_TRUE(again);
  // The same camera cannot be streamed by two owners, so the second open has to sit out the
  // pending stop. One stop done and one descriptor open means that the old one was closed before
  // the new one counted.
  EXPECT_EQ(1, counters_->streamOffDone.load()) << "the new open waited for the pending stop";
  EXPECT_EQ(1, counters_->openFds.load()) << "the old stream is closed";
  ASSERT_TRUE(sink2.waitFor(2));
  again.reset();  // destruction closes too
}

TEST_F(VideoDevicesTest, ShutdownJoinsStoppingCamerasAndClosesOpenPorts) {
  FakeCamera slow = camera("/dev/video0", "Slow", V4L2_PIX_FMT_YUYV, {{320, 240}});
  slow.stopDelayMs = 300;
  FakeCamera slow2 = camera("/dev/video1", "Slow too", V4L2_PIX_FMT_YUYV, {{320, 240}});
  slow2.stopDelayMs = 300;
  start({slow, slow2});
  FrameCollector a, b;
  auto closed = openCapturePort(0, 320, 240, 30, &a);
  auto left = openCapturePort(1, 320, 240, 30, &b);  // still open at shutdown
  ASSERT_TRUE(closed && left);
  ASSERT_TRUE(a.waitFor(1) && b.waitFor(1));
  closed->close();
  // Shutdown now meets both states at once: camera 0 is still stopping in the background and
  // camera 1 is streaming. Both stops must be complete on return, hence the count of 2.
  devs_.reset();
  VideoDevices::shutDown();
  EXPECT_EQ(2, counters_->streamOffDone.load());
  EXPECT_EQ(0, counters_->openFds.load());
  const size_t n = b.frames().size();
  // The port object outlives the layer, so closing and destroying it must work with no device
  // layer behind it.
  left->close();  // after shutdown: nothing left to do
  left.reset();
  EXPECT_EQ(n, b.frames().size());
  EXPECT_FALSE(openCapturePort(0, 320, 240, 30, &a)) << "no device layer after shutdown";
}

// ---- render ports ----

I420Frame bars(uint32_t w, uint32_t h) {
  I420Frame f;
  fillColourBars(f, w, h);
  return f;
}

TEST_F(VideoDevicesTest, RenderPortChangesFormatLiveOnTheInPageDevice) {
  start({});
  auto log = addRenderDriver("ValtoUI", {"Valto UI video", "Valto UI preview"});
  auto other = addRenderDriver("OtherWin", {"Window"});
  for (const bool inPage : {true, false}) {
    auto& l = inPage ? *log : *other;
    auto port = openRenderPort(idOf(inPage ? "ValtoUI" : "OtherWin", inPage ? "Valto UI video" : "Window"));
    ASSERT_TRUE(port);
    port->onFrame(bars(320, 240));   // the size it opened with
    port->onFrame(bars(1281, 721));  // odd sizes too
    port->onFrame(bars(1281, 721));
    std::lock_guard<std::mutex> lock(l.mu);
    // Three pictures but one change: the first fits the size opened with, the second brings
    // 1281x721, and the third finds that size already set.
    EXPECT_EQ(1, l.formatSets);
    if (inPage) {
      EXPECT_EQ(1, l.starts) << "the in-page stream keeps running";
      EXPECT_EQ(0, l.stops);
    } else {
      EXPECT_EQ(2, l.starts) << "other devices are stopped around the change";
      EXPECT_EQ(1, l.stops);
    }
    ASSERT_EQ(3u, l.frameSizes.size());
    EXPECT_EQ(std::make_pair(1281u, 721u), l.frameSizes[2]);
    for (int e : l.frameErrors) EXPECT_EQ(0, e);
  }
}

TEST_F(VideoDevicesTest, RefusedFormatIsConvertedAndPutErrorsAreReportedOnce) {
  start({});
  auto log = addRenderDriver("ValtoUI", {"Valto UI video"}, 1920 * 1088);
  auto port = openRenderPort(idOf("ValtoUI", "Valto UI video"));
  ASSERT_TRUE(port);
  port->onFrame(bars(1920, 1089));  // over the device's limit: scaled into its size
  port->onFrame(bars(1920, 1089));
  {
    std::lock_guard<std::mutex> lock(log->mu);
    // Both pictures are 1920x1089 and over the limit, yet the driver is asked once. The refusal is
    // remembered and the second picture goes straight to scaling into 320x240.
    EXPECT_EQ(1, log->formatRefusals) << "a refused size is not tried for every picture";
    ASSERT_EQ(2u, log->frameSizes.size());
    EXPECT_EQ(std::make_pair(320u, 240u), log->frameSizes[0]) << "the driver's default size";
    EXPECT_LE(log->frameErrors[0], 4);
  }
  EXPECT_TRUE(logged("Video device refused the format change, converting into its current format instead"));

  auto failing = addRenderDriver("Broken", {"Broken window"}, 1920 * 1088, PJMEDIA_EVID_SYSERR);
  EventCollector events;
  const int id = idOf("Broken", "Broken window");
  auto bad = openRenderPort(id, &events);
  ASSERT_TRUE(bad);
  // Every one of the three fails in the driver, but only the first is reported; otherwise a broken
  // window would raise an event per picture.
  for (int i = 0; i < 3; ++i) bad->onFrame(bars(640, 480));
  ASSERT_EQ(1u, events.events().size());
  EXPECT_EQ(id, events.events()[0].devId);
  EXPECT_EQ(PJMEDIA_DIR_RENDER, events.events()[0].dir);
  bad->close();
  port->close();
  std::lock_guard<std::mutex> lock(log->mu);
  EXPECT_EQ(1, log->destroys);
}

// ---- preview windows ----

TEST_F(VideoDevicesTest, PreviewsGoToTheInPagePreviewDeviceStreamWindowsDoNot) {
  start({});
  auto window = addRenderDriver("OtherWin", {"Window"});
  const int windowId = idOf("OtherWin", "Window");
  // Without an in-page device a preview stays where it was asked.
  int wid = -1;
  MediaFormatVideo fmt;
  fmt.width = 160;
  fmt.height = 120;
  fmt.fpsNum = 30;
  ASSERT_EQ(0, createVidWin(PJSUA_WND_TYPE_PREVIEW, fmt, windowId, 0, true, 0, wid));
  VideoWindowInfo info;
  ASSERT_EQ(0, vidWinInfo(wid, info));
  EXPECT_EQ(windowId, info.renderDeviceId);
  freeVidWin(wid);
  EXPECT_FALSE(logged("remapping"));

  auto inPage = addRenderDriver("valtoui", {"Valto UI video", "Valto UI PREVIEW"});  // any letter case
  const int preview = idOf("valtoui", "Valto UI PREVIEW");
  const int remote = idOf("valtoui", "Valto UI video");
  ASSERT_EQ(0, createVidWin(PJSUA_WND_TYPE_PREVIEW, fmt, windowId, 0, true, 0, wid));
  ASSERT_EQ(0, vidWinInfo(wid, info));
  EXPECT_EQ(preview, info.renderDeviceId);
  EXPECT_TRUE(logged("ValtoUI preview: remapping rend_id " + std::to_string(windowId) + " -> " + std::to_string(preview)));
  EXPECT_TRUE(logged("Creating video window: type=preview, cap_id=0, rend_id=" + std::to_string(preview)));
  int same = -1;
  ASSERT_EQ(0, createVidWin(PJSUA_WND_TYPE_PREVIEW, fmt, windowId, 0, true, 0, same));
  EXPECT_EQ(wid, same) << "one preview per camera";
  // The camera's pictures reach the preview device.
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(inPage->mu);
      // Count and deadline are both checked under the driver's lock. When time runs out the loop
      // merely ends, and the ASSERT below reports the lack of pictures.
      if (inPage->frameSizes.size() >= 2 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(inPage->mu);
    ASSERT_GE(inPage->frameSizes.size(), 2u);
    EXPECT_EQ(std::make_pair(160u, 120u), inPage->frameSizes.back());
    EXPECT_EQ(0, inPage->frameErrors.back());
  }
  EXPECT_EQ(wid, previewWindowOf(0));
  freeVidWin(wid);
  EXPECT_EQ(PJSUA_INVALID_ID, previewWindowOf(0));

  // Asked for the preview device itself: no remapping line.
  const size_t before = [&] {
    std::lock_guard<std::mutex> lock(logMu_);
    return logLines_.size();
  }();
  ASSERT_EQ(0, createVidWin(PJSUA_WND_TYPE_PREVIEW, fmt, preview, 0, false, 0, wid));
  {
    std::lock_guard<std::mutex> lock(logMu_);
    // Looks only at lines logged since `before`, as the earlier preview has already left a
    // remapping line in the log.
    for (size_t i = before; i < logLines_.size(); ++i) EXPECT_EQ(std::string::npos, logLines_[i].find("remapping"));
  }
  {
    std::lock_guard<std::mutex> lock(inPage->mu);
    EXPECT_TRUE(inPage->hidden) << "a preview that is not shown opens hidden";
  }
  freeVidWin(wid);

  // A call's stream window keeps its render device.
  int swid = -1;
  ASSERT_EQ(0, createVidWin(PJSUA_WND_TYPE_STREAM, MediaFormatVideo{}, remote, PJMEDIA_VID_INVALID_DEV, true, 0, swid));
  ASSERT_EQ(0, vidWinInfo(swid, info));
  EXPECT_EQ(remote, info.renderDeviceId);
  auto sinkPort = vidWinRenderPort(swid);
  ASSERT_TRUE(sinkPort);
  sinkPort->onFrame(bars(64, 48));
  freeVidWin(swid);
  std::lock_guard<std::mutex> lock(inPage->mu);
  // The bars and the other window hold ids 0 and 1, so this driver's devices begin at 2: `remote`
  // is 2 to the layer and 0 to the driver.
  EXPECT_EQ(remote - 2, inPage->lastRendId) << "the driver sees its own index";
}

TEST_F(VideoDevicesTest, ShutdownClosesOpenPreviewsBeforeTheDriversGo) {
  FakeCamera slow = camera("/dev/video0", "Slow", V4L2_PIX_FMT_YUYV, {{320, 240}});
  slow.stopDelayMs = 200;
  start({slow});
  auto log = addRenderDriver("ValtoUI", {"Valto UI video", "Valto UI preview"});
  int wid = -1;
  // This window is never freed by the test. Shutdown has to stop its camera, which takes 200 ms,
  // and destroy its render stream while the driver still exists.
  ASSERT_EQ(0, createVidWin(PJSUA_WND_TYPE_PREVIEW, MediaFormatVideo{}, PJMEDIA_VID_DEFAULT_RENDER_DEV, 0, true, 0, wid));
  devs_.reset();
  VideoDevices::shutDown();
  EXPECT_EQ(1, counters_->streamOffDone.load());
  EXPECT_EQ(1, destroyed_->load());
  std::lock_guard<std::mutex> lock(log->mu);
  EXPECT_EQ(1, log->destroys);
  // Looking up a preview after shutdown must still answer, with no window found.
  EXPECT_EQ(PJSUA_INVALID_ID, previewWindowOf(0));
}

}  // namespace
}  // namespace sipstack::video::test
