// Calls between the engine and baresip (the far-end phone, sending 440 Hz) on
// 127.0.0.1, with a test ALSA configuration as the agent's sound device (its
// microphone plays 1000 Hz, its speaker writes a file). Checked by content:
// the far end's tone reaches the speaker and the remote-side recording, the
// microphone reaches the far end and the agent-side recording; the WAV
// headers are valid while and after recording; a call held and resumed is
// recorded into one pair of files and a muted call stays muted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "baresip_peer.h"
#include "sip_relay.h"
#include "call_log_reader.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "media/media_core.h"
#include "sipstack/account.h"
#include "sipstack/audio_device.h"
#include "sipstack/call.h"
#include "wav_check.h"

namespace {

namespace fs = std::filesystem;
using engine::ActiveCall;
using engine::SipManager;
using engine_test::checkWav;
using engine_test::lastSamples;
using sipstack::testing::Baresip;
using sipstack::testing::SipRelay;
using sipstack::testing::dominantTone;
using sipstack::testing::goertzel;
using sipstack::testing::recordedAtLeast;
using sipstack::testing::recordedSamples;

constexpr double kRate = 8000.0;  // the engine's bridge and sound-device rate

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool waitUntil(const std::function<bool()>& done, int ms = 8000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    sleepMs(20);
  }
  return true;
}

// The echo canceller (always on) lowers the microphone by some 10 dB while
// the far end's tone plays: the microphone's tone is judged by dominance
// above this lower floor.
constexpr double kMicMinPower = 5e-5;

// How far the recordings of a call may differ from what the far end decoded
// of it, in seconds: our recorders start at the call's first media report,
// after its stream began to send, and stop when the far end's BYE has been
// handled; the far end loses what waited in its jitter buffer when it hangs
// up, and decodes on its own clock. Within 0.1 s of each other on a call of
// 3.5 s here; up to 0.45 s apart with three sanitizer builds of this test at
// once beside four busy processes.
constexpr double kCallLengthTolerance = 0.6;

// What a recording holds: a valid header, and the dominant tone of its last
// half second. live: the file is still being written.
void expectRecordingOf(const std::string& path, double freq, const char* what, double minPower = 0.001,
                       bool live = false) {
  const auto wav = checkWav(path, true, live);
  ASSERT_TRUE(wav.valid) << what << ": " << wav.problem;
  ASSERT_EQ(wav.rate, static_cast<unsigned>(kRate)) << what;
  ASSERT_GT(wav.samples.size(), 4000u) << what;
  const auto tail = lastSamples(wav.samples, 4000);
  EXPECT_TRUE(dominantTone(tail, freq, kRate, minPower))
      << what << ": " << freq << " Hz power " << goertzel(tail, freq, kRate);
}

class CallAudioE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new sipstack::testing::AlsaTestConfig(sipstack::testing::sine(1000, kRate, 8000 * 300));
    char tmpl[] = "/tmp/engine-call-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    common::Logger::getInstance().setLogDir(*dir_ + "/logs");
    common::Logger::getInstance().setMinLevel(common::kLogDebug);
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = 0;
    c.localCallRecordingEnabled = true;
    c.localCallRecordingDir = *dir_ + "/rec";
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::Logger::getInstance().resetStreamsForTest();
    fs::remove_all(*dir_);
    delete dir_;
    delete alsa_;
  }
  void SetUp() override { log_.mark(); }
  void TearDown() override {
    if (!uuid_.empty()) hangUp();
    if (relay_) engine().unregister();  // while the exchange still answers
    relay_.reset();
    far_.reset();
    fs::remove_all(*dir_ + "/rec");
  }

  static SipManager& engine() { return SipManager::getInstance(); }
  static sipstack::AudDevManager& devices() { return engine().endpoint.audDevManager(); }

  template <typename F>
  static auto locked(F f) {
    common::LockGuard<common::RecursiveMutex> lock(engine().channelMutex);
    return f();
  }
  // The engine's call object of a channel, or nullptr.
  static ActiveCall* callOf(const std::string& id) {
    SipManager& m = engine();
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    const int index = m.findChannelIndex(id);
    return index < 0 ? nullptr : m.callAtChannel(index);
  }

  // baresip as the far end, behind an exchange where the engine registers.
  void startFarEnd() {
    far_ = std::make_unique<Baresip>("PCMU");
    ASSERT_TRUE(far_->ready()) << far_->log();
    const std::string uri = far_->uri();
    relay_ = std::make_unique<SipRelay>("127.0.0.1", std::stoi(uri.substr(uri.rfind(':') + 1)));
    common::SipConfig c = engine().config;
    c.server = "127.0.0.1:" + std::to_string(relay_->port());
    c.username = "agent";
    c.password = "secret";
    c.transport = "udp";
    ASSERT_TRUE(engine().registerAccount(c));
    ASSERT_TRUE(waitUntil([] { return engine().isRegistered(); }));
  }
  // The frames the media clock has ticked so far (the bridge's, which the
  // recorders take theirs from).
  static uint64_t clockTicks() {
    const auto core = sipstack::media::MediaCore::current();
    return core ? core->devices().ticks() : 0;
  }
  // The length of one of those frames, in seconds.
  static double frameSeconds() {
    const auto core = sipstack::media::MediaCore::current();
    if (!core) return 0;
    const auto format = core->bridge().format();
    return static_cast<double>(core->bridge().samplesPerFrame()) / (format.clockRate * format.channels);
  }
  // Places a call through the engine and waits until its audio is wired and
  // recorded.
  void place() {
    startFarEnd();
    uuid_ = engine().makeCall("far", "Far End", false, "session-e2e", "");
    ASSERT_FALSE(uuid_.empty());
    ASSERT_TRUE(waitUntil([&] {
      return locked([&] {
        ActiveCall* c = callOf(uuid_);
        if (c && c->audioWired && !c->remoteRecordingPath.empty()) return true;
        // No recorder yet (the engine makes them under this lock, and they
        // join the bridge at a later frame): none of these frames is theirs.
        ticksBeforeRecording_ = clockTicks();
        return false;
      });
    })) << far_->log();
    locked([&] {
      call_ = callOf(uuid_);
      remotePath_ = call_->remoteRecordingPath;
      agentPath_ = call_->agentRecordingPath;
      return 0;
    });
  }
  // The engine hangs up; the channel is released by the DISCONNECTED report
  // and the call object deleted shortly after, which ends its recording.
  void hangUp() {
    engine().hangupCall(uuid_);
    waitForRelease();
  }
  void waitForRelease() {
    EXPECT_TRUE(waitUntil([&] { return locked([&] { return callOf(uuid_) == nullptr; }); }));
    EXPECT_TRUE(waitUntil([&] { return count("INFO Local call recording stopped (agent/mic): " + agentPath_) > 0; }));
    sleepMs(200);  // the deferred deletion
    uuid_.clear();
    call_ = nullptr;
  }
  // What the far end decoded from us so far, mono (its file's header is
  // fixed only at the end).
  struct FarEndRecording {
    std::vector<int16_t> mono;
    unsigned rate = 0;
    double seconds() const { return rate ? static_cast<double>(mono.size()) / rate : 0.0; }
  };
  FarEndRecording farEndRecording() {
    FarEndRecording out;
    const std::string path = far_->decodedRecording();
    if (path.empty()) return out;
    const auto wav = checkWav(path, false);
    if (!wav.valid || wav.channels == 0) return out;
    for (size_t i = 0; i < wav.samples.size(); i += wav.channels) out.mono.push_back(wav.samples[i]);
    out.rate = wav.rate;
    return out;
  }
  size_t count(const std::string& line) {
    const auto lines = log_.sinceMark();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  static sipstack::testing::AlsaTestConfig* alsa_;
  static std::string* dir_;
  engine_test::CallLogReader log_{*dir_ + "/logs"};
  std::unique_ptr<Baresip> far_;
  std::unique_ptr<SipRelay> relay_;
  std::string uuid_;
  ActiveCall* call_ = nullptr;  // the engine's, while its channel holds it
  std::string remotePath_, agentPath_;
  uint64_t ticksBeforeRecording_ = 0;  // clockTicks() before the call's recorders were made
};

sipstack::testing::AlsaTestConfig* CallAudioE2eTest::alsa_ = nullptr;
std::string* CallAudioE2eTest::dir_ = nullptr;

TEST_F(CallAudioE2eTest, TonesReachBothSidesAndTheRecordingsUntilTheFarEndHangsUp) {
  place();
  EXPECT_EQ(count("INFO Call audio wired (mic->call->speaker) slot=0"), 1u);
  // The far end's recording of what it decoded from us counts the call in
  // media: 3.5 s of it.
  ASSERT_TRUE(waitUntil([&] { return farEndRecording().seconds() >= 3.5; }, 30000))
      << farEndRecording().seconds() << " s at the far end\n" << far_->log();

  // While the call runs: the far end's 440 Hz on the speaker and in the
  // remote-side file, the microphone's 1000 Hz at the far end and in the
  // agent-side file; both files readable as they grow.
  const auto played = alsa_->playedSamples();
  ASSERT_GT(played.size(), 4000u);
  const auto speaker = lastSamples(played, 4000);
  EXPECT_TRUE(dominantTone(speaker, 440, kRate)) << "speaker: 440 Hz power " << goertzel(speaker, 440, kRate);
  expectRecordingOf(remotePath_, 440, "remote side while recording", 0.001, true);
  expectRecordingOf(agentPath_, 1000, "agent side while recording", kMicMinPower, true);
  const FarEndRecording theirs = farEndRecording();
  const auto heard = lastSamples(theirs.mono, theirs.rate / 2);
  EXPECT_TRUE(dominantTone(heard, 1000, theirs.rate, kMicMinPower))
      << "far end: 1000 Hz power " << goertzel(heard, 1000, theirs.rate);

  // The far end hangs up: the DISCONNECTED report stops the recording and
  // releases the channel.
  far_->command("hangup");
  const std::string stoppedAgent = "INFO Local call recording stopped (agent/mic): " + agentPath_;
  ASSERT_TRUE(waitUntil([&] { return count(stoppedAgent) > 0; })) << far_->log();
  // Both recorders have left the bridge: no later frame is theirs.
  const uint64_t ticksAfterRecording = clockTicks();
  waitForRelease();
  EXPECT_EQ(count("INFO Local call recording stopped (remote/customer): " + remotePath_), 1u);
  EXPECT_EQ(count(stoppedAgent), 1u);
  expectRecordingOf(remotePath_, 440, "remote side after the call");
  expectRecordingOf(agentPath_, 1000, "agent side after the call", kMicMinPower);
  // The whole call was recorded, once: both sides hold as much as the far
  // end decoded of the same call (the recorders and the packets we send
  // count the frames of one media clock, so a lagging clock shortens them
  // alike).
  const double agentSeconds = checkWav(agentPath_).samples.size() / kRate;
  const double remoteSeconds = checkWav(remotePath_).samples.size() / kRate;
  const double farSeconds = farEndRecording().seconds();
  EXPECT_NEAR(agentSeconds, farSeconds, kCallLengthTolerance) << "agent side against the far end";
  EXPECT_NEAR(remoteSeconds, farSeconds, kCallLengthTolerance) << "remote side against the far end";
  // And never more than the media clock gave them: one frame per frame it
  // ticked while they were in the bridge (a recorder that wrote any stretch
  // twice holds more).
  const double oneFrame = frameSeconds();
  ASSERT_GT(oneFrame, 0);
  const double clockSeconds = static_cast<double>(ticksAfterRecording - ticksBeforeRecording_) * oneFrame;
  EXPECT_LE(agentSeconds, clockSeconds + oneFrame) << "agent side against the media clock";
  EXPECT_LE(remoteSeconds, clockSeconds + oneFrame) << "remote side against the media clock";
  EXPECT_TRUE(log_.sinceMarkStartingWith("WARN Call audio").empty());
}

TEST_F(CallAudioE2eTest, AHeldAndResumedMutedCallIsRecordedIntoOnePairOfFilesAndStaysMuted) {
  place();
  const unsigned rate = static_cast<unsigned>(kRate);
  ASSERT_TRUE(recordedAtLeast(agentPath_, rate, 0.8));
  // Muted as the mute entry does it: the microphone stops transmitting to the call.
  const std::string callId = locked([&] {
    call_->muted = true;
    devices().getCaptureDevMedia().stopTransmit(*call_->audioMedia);
    return call_->getInfo().callIdString;
  });
  const std::string localUuid = locked([&] { return call_->localUuid; });

  // Local hold: the flag goes, the connections and the recording stay.
  locked([&] {
    call_->setHold(sipstack::CallOpParam(true));
    return 0;
  });
  ASSERT_TRUE(waitUntil([&] { return locked([&] { return !call_->audioWired; }); })) << far_->log();
  EXPECT_EQ(count("INFO Call locally held — clearing audio-wired state for call: " + callId), 1u);
  ASSERT_TRUE(recordedAtLeast(agentPath_, rate, 0.8, recordedSamples(agentPath_)));

  // Resume: wired again, the mute applied again, still the same two files.
  sipstack::CallOpParam unhold(true);
  unhold.opt.flag = sipstack::PJSUA_CALL_UNHOLD;
  locked([&] {
    call_->reinvite(unhold);
    return 0;
  });
  ASSERT_TRUE(waitUntil([&] { return locked([&] { return call_->audioWired; }); })) << far_->log();
  EXPECT_EQ(count("INFO Call audio wired (mic->call->speaker) slot=0"), 2u);
  EXPECT_EQ(count("INFO Re-applied mute after audio rewire, uuid=" + localUuid), 1u);
  EXPECT_EQ(log_.sinceMarkStartingWith("INFO Local call recording started").size(), 2u) << "one start, two files";
  EXPECT_TRUE(locked([&] {
    const auto mic = devices().getCaptureDevMedia().getPortInfo().listeners;
    return std::count(mic.begin(), mic.end(), call_->audioMedia->getPortId()) == 0;
  })) << "the microphone reaches the muted call";
  EXPECT_EQ(locked([&] { return call_->remoteRecordingPath; }), remotePath_);
  ASSERT_TRUE(recordedAtLeast(agentPath_, rate, 1.5, recordedSamples(agentPath_)));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(remotePath_).parent_path()), fs::directory_iterator()), 2);
  const size_t beforeHangUp = recordedSamples(agentPath_);

  hangUp();
  EXPECT_EQ(count("INFO Local call recording stopped (remote/customer): " + remotePath_), 1u);
  // The far end is heard again after the resume; the agent side recorded the
  // microphone throughout, muted and held as it was.
  expectRecordingOf(remotePath_, 440, "remote side");
  const auto agent = checkWav(agentPath_);
  ASSERT_TRUE(agent.valid) << agent.problem;
  EXPECT_GE(agent.samples.size(), beforeHangUp) << "the stop kept what the file held";
  for (size_t at = 0; at + 4000 <= agent.samples.size(); at += 4000) {
    const std::vector<int16_t> part(agent.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                    agent.samples.begin() + static_cast<std::ptrdiff_t>(at + 4000));
    EXPECT_TRUE(dominantTone(part, 1000, kRate, kMicMinPower)) << "agent side at " << at / kRate << " s";
  }
}

// The device switch moves a talking call to the new device; a call held by
// this side stays unwired through it and is wired again by its resume.
TEST_F(CallAudioE2eTest, TheDeviceSwitchRewiresATalkingCallAndLeavesALocallyHeldOneToItsResume) {
  place();
  auto outputId = [](const std::string& name) {
    for (const auto& d : engine().getAudioDevices())
      if (d.type == "output" && d.name == name) return std::to_string(d.id);
    return std::string("none");
  };
  auto connected = [&] {
    return locked([&] {
      if (!call_->audioMedia) return false;
      const int port = call_->audioMedia->getPortId();
      const auto mic = devices().getCaptureDevMedia().getPortInfo().listeners;
      const auto out = call_->audioMedia->getPortInfo().listeners;
      return std::count(mic.begin(), mic.end(), port) == 1 &&
             std::count(out.begin(), out.end(), devices().getPlaybackDevMedia().getPortId()) == 1;
    });
  };
  const std::string wired = "INFO Call audio wired (mic->call->speaker) slot=0";
  sleepMs(500);

  ASSERT_TRUE(engine().setAudioDevice("output", outputId("speaker")));
  EXPECT_EQ(count("DEBUG Call audio unwired from sound devices"), 1u);
  EXPECT_EQ(count(wired), 2u);
  EXPECT_TRUE(connected());
  sleepMs(1000);
  const auto speaker = lastSamples(alsa_->playedSamples(), 4000);
  EXPECT_TRUE(dominantTone(speaker, 440, kRate)) << "speaker after the switch: " << goertzel(speaker, 440, kRate);

  locked([&] {
    call_->setHold(sipstack::CallOpParam(true));
    return 0;
  });
  ASSERT_TRUE(waitUntil([&] { return locked([&] { return !call_->audioWired; }); })) << far_->log();
  ASSERT_TRUE(engine().setAudioDevice("output", "default"));
  EXPECT_EQ(count("DEBUG Call audio unwired from sound devices"), 2u);
  EXPECT_EQ(count(wired), 2u) << "a call held by this side was wired again";
  EXPECT_FALSE(connected());

  sipstack::CallOpParam unhold(true);
  unhold.opt.flag = sipstack::PJSUA_CALL_UNHOLD;
  locked([&] {
    call_->reinvite(unhold);
    return 0;
  });
  ASSERT_TRUE(waitUntil([&] { return locked([&] { return call_->audioWired; }); })) << far_->log();
  EXPECT_EQ(count(wired), 3u);
  EXPECT_TRUE(connected());
}

// A call that ends while it is already marked terminated (as a hang-up marks
// it): the stack frees its media with the call, and the object's later
// deletion must not touch the medium it remembers.
TEST_F(CallAudioE2eTest, ACallEndedWhileMarkedTerminatedIsDeletedWithoutTouchingItsFreedMedium) {
  place();
  ASSERT_TRUE(recordedAtLeast(remotePath_, static_cast<unsigned>(kRate), 0.8));
  locked([&] { return call_->terminated.exchange(1); });
  far_->command("hangup");
  waitForRelease();
  EXPECT_TRUE(log_.sinceMarkStartingWith("WARN Call audio").empty()) << log_.sinceMarkStartingWith("WARN Call audio")[0];
  EXPECT_EQ(count("INFO Local call recording stopped (remote/customer): " + remotePath_), 1u);
  expectRecordingOf(remotePath_, 440, "remote side");
}

}  // namespace
