// The engine's video pieces without a running stack: the colour-bar test, the
// video start and end of calls, and the video defaults of a registration.
#include <gtest/gtest.h>

#include <memory>

#include "engine/sip_manager.h"
#include "fake_audio.h"

namespace {

using engine::SipManager;
using enginetest::CaptureSink;

// The rows pin the matching rule. A name with "colorbar" anywhere in it, in whatever letter case,
// is enough, even with an empty driver. The driver "colorbar" also counts beside a neutral name,
// but "COLORBAR" does not. "Colour bars" with its extra letters and blank is no match.
TEST(EngineVideoDevicesTest, ColourBarSourcesAreNotCameras) {
  struct Case {
    const char* name;
    const char* driver;
    bool colourBar;
  };
  for (const Case& c : {Case{"Colorbar generator", "Colorbar", true}, Case{"Test source", "colorbar", true},
                        Case{"My COLORBAR cam", "v4l2", true}, Case{"coLorBar", "", true},
                        Case{"Test source", "COLORBAR", false}, Case{"Colour bars", "v4l2", false},
                        Case{"HD Webcam", "v4l2", false}}) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.driver);
    EXPECT_EQ(SipManager::isColorbarDevice(c.name, c.driver), c.colourBar);
  }
}

// Works on the process-wide SipManager, writing its channels directly instead of placing calls, so
// what a test leaves there would reach the next one.
class VideoMediaStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    common::EventSystem::getInstance().activate(sink);
  }
  // The manager outlives the test: a channel left active would no longer be free where a later
  // test expects it to be.
  void TearDown() override NO_THREAD_SAFETY_ANALYSIS {
    common::EventSystem::getInstance().deactivate();
    for (engine::CallChannel& ch : m.channels) ch = engine::CallChannel{};
  }
  // Fills the fields the video events are built from and sets no call object. Index 3 gives
  // "call-3" and "uuid-3", which the expected JSON repeats.
  void occupy(int index, int direction) NO_THREAD_SAFETY_ANALYSIS {
    engine::CallChannel& ch = m.channels[index];
    ch.active = true;
    ch.info.index = index;
    ch.info.callId = "call-" + std::to_string(index);
    ch.info.sessionUuid = "uuid-" + std::to_string(index);
    ch.info.remoteNumber = "5551234";
    ch.info.remoteName = "Ann";
    ch.info.direction = direction;
    ch.info.isVip = true;
    ch.info.vipLevel = 2;
  }
  bool isVideoCall(int index) NO_THREAD_SAFETY_ANALYSIS { return m.channels[index].info.isVideoCall; }

  SipManager& m = SipManager::getInstance();
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(VideoMediaStateTest, StartAndStopOfACallsVideoAreReported) {
  occupy(3, engine::kDirectionIn);
  m.handleVideoMediaState(3, true, 7);
  EXPECT_TRUE(isVideoCall(3));
  m.handleVideoMediaState(3, false, -1);
  EXPECT_FALSE(isVideoCall(3));
  occupy(4, engine::kDirectionOut);
  // A window id of -1 does not suppress the event: it is reported as it is, still with "rendered"
  // true.
  m.handleVideoMediaState(4, true, -1);
  const std::vector<std::string> events = sink->take();
  ASSERT_EQ(events.size(), 3u);
  // Compared as whole strings, so names and order of the members count too. The stop event has no
  // number, name, window or direction.
  EXPECT_EQ(events[0],
            "{\"EventType\":\"video-started\",\"Data\":{\"CallId\":\"call-3\",\"SessionUuid\":\"uuid-3\",\"Number\":"
            "\"5551234\",\"Name\":\"Ann\",\"videoWindowId\":7,\"rendered\":true,\"Direction\":\"IN\",\"IsVIP\":true,"
            "\"VipLevel\":2}}");
  EXPECT_EQ(events[1],
            "{\"EventType\":\"video-stopped\",\"Data\":{\"CallId\":\"call-3\",\"SessionUuid\":\"uuid-3\",\"IsVIP\":"
            "true,\"VipLevel\":2}}");
  EXPECT_NE(events[2].find("\"videoWindowId\":-1,\"rendered\":true,\"Direction\":\"OUT\""), std::string::npos);
}

// Only the channels 0 to 31 exist; an index outside them, negative ones
// included, and a free channel report nothing.
TEST_F(VideoMediaStateTest, IndexesOutsideTheChannelsAndFreeChannelsAreIgnored) {
  // Both end channels are active, so that an index wrapped or clamped into range would produce an
  // event: -1 would land on 31, -32 and 32 on 0. Index 5 is in range but free.
  occupy(0, engine::kDirectionIn);
  occupy(31, engine::kDirectionIn);
  for (int index : {-1, -32, 32, 1000, 5}) {
    SCOPED_TRACE(index);
    m.handleVideoMediaState(index, true, 1);
    m.handleVideoMediaState(index, false, -1);
  }
  EXPECT_TRUE(sink->take().empty());
  // The counter-check: the last valid channel does report, so the silence before was not a deaf
  // sink.
  m.handleVideoMediaState(31, true, 1);
  EXPECT_EQ(sink->take().size(), 1u);
}

// A backend that switches video on only in initialize still gets incoming
// video shown and outgoing video sent after registerAccount.
TEST(VideoAccountTest, RegistrationTakesTheVideoSwitchFromTheEngine) NO_THREAD_SAFETY_ANALYSIS {
  SipManager& m = SipManager::getInstance();
  const common::SipConfig saved = m.config;
  const int savedCapture = m.captureDeviceId, savedRender = m.renderDeviceId;
  common::SipConfig settings;
  settings.server = "127.0.0.1";
  settings.username = "1001";
  struct Case {
    bool engineVideo, accountVideo;
    int capture, render;
    bool show, transmit;
  };
  // The account's own switch changes nothing: with the engine's off, the second row shows and
  // sends no video. A capture id of -3 stops only the sending, a render id of -3 only the showing.
  for (const Case& c : {Case{true, false, 0, 1, true, true}, Case{false, true, 0, 1, false, false},
                        Case{true, true, -3, 1, true, false}, Case{true, false, 0, -3, false, true}}) {
    SCOPED_TRACE(std::to_string(c.engineVideo) + std::to_string(c.accountVideo) + std::to_string(c.capture));
    m.config.videoEnabled = c.engineVideo;
    settings.videoEnabled = c.accountVideo;
    m.captureDeviceId = c.capture;
    m.renderDeviceId = c.render;
    const sipstack::AccountConfig acc = m.accountConfigFor(settings);
    EXPECT_EQ(acc.videoConfig.autoShowIncoming, c.show);
    EXPECT_EQ(acc.videoConfig.autoTransmitOutgoing, c.transmit);
    if (c.capture >= 0) {
      EXPECT_EQ(acc.videoConfig.defaultCaptureDevice, c.capture);
    }
    if (c.render >= 0) {
      EXPECT_EQ(acc.videoConfig.defaultRenderDevice, c.render);
    }
  }
  // The checks above are EXPECTs, which do not leave the function, so a failed row still gets here
  // and later tests find the shared manager as it was.
  m.config = saved;
  m.captureDeviceId = savedCapture;
  m.renderDeviceId = savedRender;
}

}  // namespace
