// Sound-device handling over a fake device manager: list filter, selection
// by index and by remembered name, monitor transitions, volumes and gain.
#include "media/audio_devices.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_audio.h"

namespace {

using enginetest::CaptureSink;
using enginetest::dev;
using enginetest::FakeBackend;
using enginetest::FakeHooks;
using media::AudioDeviceEntry;

// Builds the exact text the sink should receive. The result is compared as a string, so key order
// and spacing count, and data must already be valid JSON because it goes in unquoted and
// unescaped. envelope("x", "{}") gives {"EventType":"x","Data":{}}.
std::string envelope(const std::string& name, const std::string& data) {
  return "{\"EventType\":\"" + name + "\",\"Data\":" + data + "}";
}

// Runs the class against a fake backend whose list position is the device id: 0 is "default", 1
// the hw: name, 2 "USB Headset", 3 the hdmi: output. The two numbers after a name are its input
// and output channels, so id 3 can play but not capture. The tests rely on these positions.
class AudioDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    // The sink is activated before the devices object exists, so events raised from its
    // construction onwards are captured.
    common::EventSystem::getInstance().activate(sink);
    backend = std::make_shared<FakeBackend>();
    backend->devices = {dev("default", 1, 1), dev("hw:CARD=PCH,DEV=0", 1, 1), dev("USB Headset", 1, 1),
                        dev("hdmi:CARD=HDMI,DEV=0", 0, 1)};
    devices = std::make_unique<media::AudioDevices>(hooks);
    devices->attach(backend, config);
  }
  void TearDown() override {
    // The devices object goes first, while the hooks, the backend and the event sink it works with
    // are still alive.
    devices.reset();
    common::EventSystem::getInstance().deactivate();
  }

  common::SipConfig config;
  FakeHooks hooks;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<CaptureSink> sink;
  std::unique_ptr<media::AudioDevices> devices;
};

// The capture and playback numbers are the currently selected ids; -1 and -2 stand for the system
// defaults, so no listed entry counts as selected.
TEST(AudioDeviceListTest, FilterHidesInternalNamesUnlessSelectedOrAllHidden) {
  struct Case {
    const char* what;
    std::vector<AudioDeviceEntry> entries;
    int capture, playback;
    std::vector<std::string> kept;  // "id/type"
  };
  // The fallback to hidden names works per direction. In the third case both inputs have hidden
  // names, so both are listed, while dmix:0 stays hidden because the output "pulse" remains.
  const std::vector<Case> cases = {
      {"hdmi playback hidden when another output exists",
       {{0, "default", "output", "ALSA"}, {1, "hdmi:CARD=x", "output", "ALSA"}}, -1, -2, {"0/output"}},
      {"hidden name kept when it is the selected playback device",
       {{0, "default", "output", "ALSA"}, {1, "hdmi:CARD=x", "output", "ALSA"}}, -1, 1, {"0/output", "1/output"}},
      {"all capture names hidden and none selected: all listed",
       {{0, "hw:0", "input", "ALSA"}, {1, "plughw:0", "input", "ALSA"}, {2, "dmix:0", "output", "ALSA"},
        {3, "pulse", "output", "ALSA"}},
       -1, -2, {"0/input", "1/input", "3/output"}},
      {"prefix test is case-sensitive", {{0, "HW:0", "input", "ALSA"}, {1, "x", "input", "ALSA"}}, -1, -2,
       {"0/input", "1/input"}},
      {"empty list", {}, -1, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> kept;
    for (const AudioDeviceEntry& e : media::buildAudioDeviceList(c.entries, c.capture, c.playback))
      kept.push_back(std::to_string(e.id) + "/" + e.type);
    EXPECT_EQ(kept, c.kept);
  }
}

// A device with both directions yields two adjacent entries sharing one id, input before output.
// Ids 1 and 3 are missing from the result because their names are hidden, yet id 2 keeps its
// number: ids are backend positions, not positions in the filtered list.
TEST_F(AudioDevicesTest, ListsEachDirectionInDeviceOrderWithoutHiddenNames) {
  std::vector<std::string> got;
  for (const AudioDeviceEntry& e : devices->getAudioDevices()) got.push_back(std::to_string(e.id) + "/" + e.type + "/" + e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"0/input/default", "0/output/default", "2/input/USB Headset",
                                           "2/output/USB Headset"}));
  // A failed refresh gives an empty list instead of the entries read a moment ago.
  backend->failRefresh = true;
  EXPECT_TRUE(devices->getAudioDevices().empty());
}

// Only the exact kind "input" selects capture; "speaker" and even "Input" go to playback. Ids are
// read by their leading digits, so "2abc" means 2, while "default" in lower case or an empty id
// means the system default. The event repeats kind and id as the caller wrote them.
TEST_F(AudioDevicesTest, SetAudioDeviceResolvesIdsAndReportsTheSwitch) {
  struct Case {
    const char* kind;
    const char* id;
    bool ok;
    std::string call;   // the backend selection made, empty when none
    std::string event;  // Data of audio-device-changed, empty when none
  };
  // Puts an id within the list's range that has no input channels, so the last case is refused for
  // its direction and not for its number.
  backend->devices.push_back(dev("Speaker only", 0, 1));  // index 4
  const std::vector<Case> cases = {
      {"input", "2", true, "capture:2", R"({"type":"input","deviceId":"2","deviceName":"USB Headset"})"},
      {"input", "default", true, "capture:-1", R"({"type":"input","deviceId":"default","deviceName":""})"},
      {"output", "", true, "playback:-2", R"({"type":"output","deviceId":"","deviceName":""})"},
      {"speaker", "2abc", true, "playback:2", R"({"type":"speaker","deviceId":"2abc","deviceName":"USB Headset"})"},
      {"Input", "0", true, "playback:0", R"({"type":"Input","deviceId":"0","deviceName":"default"})"},
      {"input", "Default", false, "", ""},
      {"input", "abc", false, "", ""},
      {"input", "99999999999", false, "", ""},
      {"input", "9", false, "", ""},
      {"input", "4", false, "", ""},  // playback-only device as capture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.id);
    // Calls, hook steps and events left by the previous case are dropped, so the checks below see
    // this case alone.
    backend->calls.clear();
    hooks.steps.clear();
    sink->take();
    EXPECT_EQ(devices->setAudioDevice(c.kind, c.id), c.ok);
    if (c.ok) {
      ASSERT_FALSE(backend->calls.empty());
      // Only the first call is compared, since a switch may be followed by others, such as the
      // microphone gain.
      EXPECT_EQ(backend->calls.front(), c.call);
      EXPECT_EQ(hooks.steps, (std::vector<std::string>{"unwire", "rewire"}));
      EXPECT_EQ(sink->take(), std::vector<std::string>{envelope("audio-device-changed", c.event)});
    } else {
      // An id that cannot be resolved is refused before the calls are unwired, so running audio is
      // not interrupted.
      EXPECT_TRUE(backend->calls.empty());
      EXPECT_TRUE(hooks.steps.empty());
      EXPECT_TRUE(sink->take().empty());
    }
  }
  EXPECT_EQ(devices->microphoneDevice(), "");  // the last successful input switch went to the default
  // This is the name of device 0, chosen by the {"Input", "0"} case, and not the system default,
  // which is remembered as an empty name.
  EXPECT_EQ(devices->speakerDevice(), "default");
}

// Here the id is valid and the backend refuses it, so the calls are already unwired when the
// failure shows. The rewire must still follow, or they would stay without audio.
TEST_F(AudioDevicesTest, RefusedSwitchRewiresAndKeepsTheRememberedName) {
  ASSERT_TRUE(devices->setAudioDevice("input", "2"));
  sink->take();
  hooks.steps.clear();
  backend->failSelect = true;
  EXPECT_FALSE(devices->setAudioDevice("input", "0"));
  EXPECT_EQ(hooks.steps, (std::vector<std::string>{"unwire", "rewire"}));
  EXPECT_EQ(devices->microphoneDevice(), "USB Headset");
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(AudioDevicesTest, RememberedNamesResolveExactFirstThenByPrefixIgnoringCase) {
  backend->devices = {dev("usb headset analog", 1, 1), dev("USB Headset", 1, 1), dev("Speaker only", 0, 1)};
  EXPECT_EQ(devices->resolveDeviceId("USB Headset", "input"), 1);   // exact wins over the earlier prefix match
  EXPECT_EQ(devices->resolveDeviceId("usb headset a", "input"), 0);
  EXPECT_EQ(devices->resolveDeviceId("speaker", "input"), -1);      // no input channels
  EXPECT_EQ(devices->resolveDeviceId("speaker", "output"), 2);
  EXPECT_EQ(devices->resolveDeviceId("", "output"), -1);

  // In lower case this is an exact match for neither headset, so the prefix search decides and the
  // first entry in the list wins: capture:0, not 1.
  config.microphoneDevice = "usb headset";
  config.speakerDevice = "Gone Away";
  config.speakerVolume = 80;
  // A null backend passes in new settings while the backend attached in SetUp stays in use, as the
  // calls recorded below show.
  devices->attach(nullptr, config);
  backend->calls.clear();
  // A remembered name that matches nothing falls back to the system default (playback:-2) and
  // still counts as success. The volume is reported by an event, the device selections are not.
  EXPECT_TRUE(devices->applyPreferredDevices());
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"capture:0", "playback:-2", "volume:out:80"}));
  EXPECT_EQ(sink->take(), std::vector<std::string>{envelope("audio-volume-changed", R"({"type":"output","level":80})")});
}

TEST_F(AudioDevicesTest, NoHardwareSelectsTheNullDeviceAndReportsIt) {
  // An output alone does not count as audio hardware; without an input the null device is chosen.
  backend->devices = {dev("Speaker only", 0, 1)};
  devices->initAudioDevices();
  devices->ensureSoundDevice();
  EXPECT_FALSE(devices->audioHardwarePresent());
  EXPECT_TRUE(devices->usingNullSoundDevice());
  media::AudioSubsystemStatus s = devices->getAudioSubsystemStatus();
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.message, "No audio hardware detected — calls will work without audio");

  backend->devices = {dev("default", 1, 1)};
  devices->initAudioDevices();
  // Hardware is present now but cannot be opened. The null device is used again, and the status
  // message is what tells the two causes apart.
  backend->failSelect = true;
  devices->ensureSoundDevice();
  s = devices->getAudioSubsystemStatus();
  EXPECT_TRUE(devices->usingNullSoundDevice());
  EXPECT_EQ(s.message, "Sound device could not be opened — using fallback configuration");

  backend->failSelect = false;
  devices->ensureSoundDevice();  // from the null device back to the defaults
  EXPECT_FALSE(devices->usingNullSoundDevice());
  EXPECT_TRUE(devices->getAudioSubsystemStatus().healthy);
  EXPECT_EQ(backend->playback, sipstack::kDefaultPlaybackDev);
  EXPECT_EQ(backend->capture, sipstack::kDefaultCaptureDev);
}

// Calls the monitor's check directly, so the transitions do not depend on thread timing.
TEST_F(AudioDevicesTest, MonitorGoesLostThenRestoredThenListChanged) {
  config.microphoneDevice = "USB Headset";
  devices->attach(nullptr, config);
  devices->initAudioDevices();
  devices->ensureSoundDevice();
  ASSERT_FALSE(devices->usingNullSoundDevice());
  const auto full = backend->devices;

  struct Step {
    const char* what;
    std::vector<sipstack::AudioDevInfo> list;
    std::vector<std::string> events;
    bool onNull;
  };
  // The steps build on each other: each list is compared with the state the previous step left.
  // "Other speaker" is silent because it follows a list that also had one device and no input; a
  // changed name alone is not reported.
  const std::vector<Step> steps = {
      {"unchanged list: silent", full, {}, false},
      {"microphones unplugged",
       {dev("Speaker", 0, 1)},
       {envelope("audio-device-changed", R"({"event":"lost","hasInput":"false","hasOutput":"true"})")},
       true},
      {"same count and presence: silent", {dev("Other speaker", 0, 1)}, {}, true},
      {"plugged back in",
       full,
       {envelope("audio-device-changed", R"({"event":"restored","hasInput":"true","hasOutput":"true"})")},
       false},
      {"second speaker added",
       [&] {
         auto l = full;
         l.push_back(dev("Desk speaker", 0, 1));
         return l;
       }(),
       {envelope("audio-device-changed", R"({"event":"list-changed","hasInput":"true","hasOutput":"true"})")},
       false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    sink->take();
    backend->devices = s.list;
    devices->checkAudioDevices();
    EXPECT_EQ(sink->take(), s.events);
    EXPECT_EQ(devices->usingNullSoundDevice(), s.onNull);
  }
  EXPECT_EQ(backend->capture, 2);  // the remembered microphone, not the system default

  // A failed restore stays on the null device, without an event.
  backend->devices = {dev("Speaker", 0, 1)};
  devices->checkAudioDevices();
  // Drops the "lost" event of this setup step, so the check below concerns the failed restore
  // alone.
  sink->take();
  backend->failSelect = true;
  backend->devices = full;
  devices->checkAudioDevices();
  EXPECT_TRUE(sink->take().empty());
  EXPECT_TRUE(devices->usingNullSoundDevice());

  // The list changes once more, but while the hooks say the engine is not initialized the check
  // reports nothing.
  hooks.initialized = false;
  backend->devices = {};
  devices->checkAudioDevices();
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(AudioDevicesTest, ManualSwitchFromTheNullDeviceLeavesIt) {
  // Hardware present, but the device failed to open: the null device runs.
  config.microphoneTxLevelOverride = true;
  config.microphoneTxLevel = 2.0f;
  devices->attach(nullptr, config);
  devices->initAudioDevices();
  backend->failSelect = true;
  devices->ensureSoundDevice();
  ASSERT_TRUE(devices->usingNullSoundDevice());
  backend->failSelect = false;
  backend->calls.clear();

  ASSERT_TRUE(devices->setAudioDevice("input", "2"));
  EXPECT_FALSE(devices->usingNullSoundDevice());
  EXPECT_TRUE(devices->getAudioSubsystemStatus().healthy);
  // The overridden gain is sent again after the capture device is selected, in that order;
  // to_string gives the fake's format, "rx:2.000000".
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"capture:2", "rx:" + std::to_string(2.0f)}));
  sink->take();

  // A later loss of the hardware goes to the null device again.
  backend->devices = {dev("Speaker", 0, 1)};
  devices->checkAudioDevices();
  EXPECT_EQ(sink->take(), std::vector<std::string>{envelope(
                              "audio-device-changed", R"({"event":"lost","hasInput":"false","hasOutput":"true"})")});
  EXPECT_TRUE(devices->usingNullSoundDevice());
  EXPECT_EQ(backend->calls.back(), "null");
}

// Measures how long the stop call blocks its caller; it must return in under a second even when
// the thread is between two checks.
TEST_F(AudioDevicesTest, MonitorThreadStopsWithinASlice) {
  devices->startAudioDeviceMonitor();
  const auto t0 = std::chrono::steady_clock::now();
  devices->stopAudioDeviceMonitor();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST_F(AudioDevicesTest, VolumesClampAndOnlyOutputIsRemembered) {
  struct Case {
    const char* kind;
    int level;
    std::string call;
    std::string event;
    int speakerVolume;
  };
  // The cases share one remembered volume: 150 is clamped to 100 and stored, the input level
  // leaves it at 100, and "ring" counts as output and replaces it with 40.
  const std::vector<Case> cases = {
      {"output", 150, "volume:out:100", R"({"type":"output","level":100})", 100},
      {"input", -5, "volume:in:0", R"({"type":"input","level":0})", 100},
      {"ring", 40, "volume:out:40", R"({"type":"ring","level":40})", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.level));
    backend->calls.clear();
    EXPECT_TRUE(devices->setAudioVolume(c.kind, c.level));
    EXPECT_EQ(backend->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(sink->take(), std::vector<std::string>{envelope("audio-volume-changed", c.event)});
    EXPECT_EQ(devices->speakerVolume(), c.speakerVolume);
  }
  // When the backend refuses the level, no event is sent and the remembered volume stays at the 40
  // of the last case.
  backend->failVolume = true;
  EXPECT_FALSE(devices->setAudioVolume("output", 70));
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(devices->speakerVolume(), 40);
}

TEST_F(AudioDevicesTest, MicrophoneGainBoundsNullDeviceAndReset) {
  devices->initAudioDevices();
  devices->ensureSoundDevice();
  // The accepted range is 1.0 to 4.0 with both ends included; these values lie just outside it, or
  // are negative, and must not raise an event.
  for (float bad : {0.99f, 4.01f, -1.0f}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(devices->setMicrophoneTxLevel(bad));
  }
  EXPECT_TRUE(sink->take().empty());
  EXPECT_TRUE(devices->setMicrophoneTxLevel(1.0f));
  EXPECT_TRUE(devices->setMicrophoneTxLevel(4.0f));
  EXPECT_FLOAT_EQ(backend->rxLevel, 4.0f);
  sink->take();

  devices->useNullSoundDevice();
  backend->calls.clear();
  EXPECT_TRUE(devices->setMicrophoneTxLevel(2.5f));
  EXPECT_TRUE(backend->calls.empty());  // stored, not applied on the null device
  EXPECT_EQ(sink->take(),
            std::vector<std::string>{envelope("audio-tx-level-changed", R"({"type":"input","level":2.500000})")});
  devices->ensureSoundDevice();  // the real device applies the stored gain
  EXPECT_FLOAT_EQ(backend->rxLevel, 2.5f);

  // The reset does more than set the gain to 1.0: it also clears the override flag.
  EXPECT_TRUE(devices->resetMicrophoneTxLevel());
  EXPECT_FLOAT_EQ(backend->rxLevel, 1.0f);
  EXPECT_EQ(sink->take(), std::vector<std::string>{envelope("audio-tx-level-changed",
                                                            R"({"type":"input","level":1.000000,"reset":true})")});
  EXPECT_FALSE(devices->getActiveAudioDevices().microphoneTxLevelOverride);
  backend->calls.clear();
  ASSERT_TRUE(devices->setAudioDevice("input", "2"));
  // With the override cleared, a device switch must leave the gain alone. rfind(prefix, 0) looks
  // at position 0 only, so it tests whether the call starts with "rx:".
  for (const std::string& c : backend->calls) EXPECT_EQ(c.rfind("rx:", 0), std::string::npos) << c;
}

}  // namespace
