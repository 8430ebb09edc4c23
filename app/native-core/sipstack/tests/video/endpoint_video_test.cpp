// The video device manager through the Endpoint: available between libInit
// and libDestroy, registered drivers destroyed by libDestroy, previews.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_video_devices.h"
#include "sipstack/endpoint.h"
#include "sipstack/video.h"

namespace sipstack::video::test {
namespace {

using namespace std::chrono_literals;

// Log text shared by the test and the writer through a shared_ptr, so it stays readable whatever
// happens to the writer. The mutex covers lines logged from other threads while the test searches.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

class CapturingWriter : public LogWriter {
 public:
  explicit CapturingWriter(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  void write(const LogEntry& e) override {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->lines.push_back(e.msg);
  }

 private:
  std::shared_ptr<Lines> lines_;
};

// Finds the source by driver name, since ids depend on what is registered; the invalid id is
// negative, which the caller's check for >= 0 catches.
int colourBarId(VidDevManager& m) {
  for (const auto& d : m.enumDev2())
    if (d.driver == "Colorbar") return d.id;
  return PJMEDIA_VID_INVALID_DEV;
}

// Runs the whole life cycle twice on one Endpoint, so state left behind by libDestroy would show
// in the second round. The destroyed counter spans both rounds, while the log lines and the render
// log are new in each.
TEST(EndpointVideoTest, DevicesLiveFromLibInitToLibDestroyAndDriversAreDestroyedOnce) {
  Endpoint ep;
  EXPECT_THROW(ep.vidDevManager(), Error);
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ep.libCreate();
    EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    auto lines = std::make_shared<Lines>();
    cfg.logConfig.writer = new CapturingWriter(lines);  // the stack owns it
    ep.libInit(cfg);
    VidDevManager& m = ep.vidDevManager();
    const int bars = colourBarId(m);
    ASSERT_GE(bars, 0) << "the colour-bar source is always there";
    EXPECT_EQ("Colorbar generator", m.getDevInfo(bars).name);
    // Ids run from 0 to the count minus 1, so the count itself is the first id that must be
    // refused.
    EXPECT_THROW(m.getDevInfo(static_cast<int>(m.getDevCount())), Error);

    // No render device yet: a preview cannot open.
    VideoPreview preview(bars);
    EXPECT_THROW(preview.start(VideoPreviewOpParam{}), Error);
    EXPECT_EQ(PJSUA_INVALID_ID, preview.getVideoWindow().getId());

    auto log = std::make_shared<RenderLog>();
    ASSERT_EQ(0, m.registerFactory(std::make_unique<RecordingFactory>(
                     "ValtoUI", std::vector<std::string>{"Valto UI video", "Valto UI preview"}, log, destroyed)));
    const int previewDev = m.lookupDev("ValtoUI", "Valto UI preview");
    MediaFormatVideo fmt;
    fmt.id = PJMEDIA_FORMAT_I420;
    fmt.width = 176;
    fmt.height = 144;
    fmt.fpsNum = 30;
    // Set before the preview starts; the 176x144 chosen here is the size the recorded frames are
    // compared with below.
    m.setFormat(bars, fmt, true);
    VideoPreviewOpParam prm;
    // Asks for the video device on purpose: the window must still open on the preview device, and
    // the log must name both ids.
    prm.rendId = m.lookupDev("ValtoUI", "Valto UI video");
    preview.start(prm);
    const VideoWindow win = preview.getVideoWindow();
    ASSERT_GE(win.getId(), 0);
    EXPECT_EQ(previewDev, win.getInfo().renderDeviceId);
    EXPECT_TRUE(lines->has("pjsua_vid.c: ValtoUI preview: remapping rend_id " + std::to_string(prm.rendId) + " -> " +
                           std::to_string(previewDev)));
    EXPECT_TRUE(m.isCaptureActive(bars));
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      {
        // The lock ends with this inner block, before the sleep, so the driver can record frames
        // meanwhile. A timeout leaves the loop the same way as a frame does; the assertion after
        // it tells them apart.
        std::lock_guard<std::mutex> lock(log->mu);
        if (!log->frameSizes.empty() || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard<std::mutex> lock(log->mu);
      ASSERT_FALSE(log->frameSizes.empty());
      EXPECT_EQ(std::make_pair(176u, 144u), log->frameSizes.back());
    }
    VideoWindow(win.getId()).Show(false);
    {
      std::lock_guard<std::mutex> lock(log->mu);
      EXPECT_TRUE(log->hidden);
    }
    // Only the second round stops and reopens the preview, so closing by stop() and closing by
    // libDestroy are both covered.
    if (round == 1) {
      preview.stop();
      EXPECT_EQ(PJSUA_INVALID_ID, preview.getVideoWindow().getId());
      EXPECT_FALSE(m.isCaptureActive(bars));
      preview.start(prm);
    }
    // Left open: libDestroy closes the preview before the driver goes.
    ep.libDestroy();
    // One factory is registered per round, so the total is 1 after the first round and 2 after the
    // second; a driver destroyed twice or not at all breaks the match.
    EXPECT_EQ(round + 1, destroyed->load());
    std::lock_guard<std::mutex> lock(log->mu);
    // Compared with each other and not with a fixed number, because the second round opens the
    // preview twice.
    EXPECT_EQ(log->streamsOpened, log->destroys) << "every stream ended before its driver";
    EXPECT_THROW(ep.vidDevManager(), Error);
  }
}

}  // namespace
}  // namespace sipstack::video::test
