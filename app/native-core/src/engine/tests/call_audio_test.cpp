// A call's audio wiring and local recording on the running engine, with a
// test ALSA configuration as the sound device (its microphone plays 600 Hz):
// the wiring's edge cases (same slot twice, another slot, shutdown, unwiring
// what was never wired or was held locally), the recording's file names and
// folders, its failures and retries, and what each logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "call_log_reader.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "sipstack/account.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"
#include "sipstack/media.h"
#include "wav_check.h"

namespace {

namespace fs = std::filesystem;
using engine::ActiveCall;
using engine::SipManager;
using engine_test::checkWav;
using engine_test::lastSamples;
using sipstack::testing::dominantTone;
using ::testing::ElementsAre;

constexpr double kRate = 8000.0;  // the bridge rate of the default settings

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// One engine for the whole binary (it owns the process's endpoint).
class CallAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new sipstack::testing::AlsaTestConfig(sipstack::testing::sine(600, kRate, 8000 * 120));
    char tmpl[] = "/tmp/engine-call-audio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    common::Logger::getInstance().setLogDir(*dir_ + "/logs");
    common::Logger::getInstance().setMinLevel(common::kLogDebug);
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = 0;
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
    account_ = new sipstack::Account();
    sipstack::AccountConfig ac;
    ac.idUri = "sip:agent@127.0.0.1";
    account_->create(ac);
  }
  static void TearDownTestSuite() {
    delete account_;
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::Logger::getInstance().resetStreamsForTest();
    fs::remove_all(*dir_);
    delete dir_;
    delete alsa_;
  }
  void SetUp() override {
    log_.mark();
    SipManager::getInstance().config.localCallRecordingEnabled = true;
    SipManager::getInstance().config.localCallRecordingDir = *dir_ + "/rec";
  }
  void TearDown() override { fs::remove_all(*dir_ + "/rec"); }

  static sipstack::AudDevManager& devices() { return SipManager::getInstance().endpoint.audDevManager(); }
  static int devicePort() { return devices().getCaptureDevMedia().getPortId(); }
  static std::vector<int> listeners(const sipstack::AudioMedia& m) { return m.getPortInfo().listeners; }
  static bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
  // Microphone -> medium and medium -> speaker (both the device's one port).
  static bool wiredTo(const sipstack::AudioMedia& m) {
    return has(listeners(devices().getCaptureDevMedia()), m.getPortId()) && has(listeners(m), devicePort());
  }
  static bool touchesDevice(const sipstack::AudioMedia& m) {
    return has(listeners(devices().getCaptureDevMedia()), m.getPortId()) || has(listeners(m), devicePort());
  }
  static std::string file(const std::string& name) { return *dir_ + "/" + name; }

  static sipstack::testing::AlsaTestConfig* alsa_;
  static std::string* dir_;
  static sipstack::Account* account_;
  engine_test::CallLogReader log_{*dir_ + "/logs"};
};

sipstack::testing::AlsaTestConfig* CallAudioTest::alsa_ = nullptr;
std::string* CallAudioTest::dir_ = nullptr;
sipstack::Account* CallAudioTest::account_ = nullptr;

TEST(SanitizeFileComponent, KeepsLettersDigitsDashUnderscoreDotAndCuts) {
  const std::string hundred = std::string(50, 'a') + std::string(50, '7');
  const struct {
    std::string in, out;
  } cases[] = {
      {"a84b4c76e66710.ext-1_x@pc33.atlanta.example.com", "a84b4c76e66710.ext-1_x_pc33.atlanta.example.com"},
      {hundred, hundred.substr(0, 80)},
      {"call\xc3\xa9" "1", "call__1"},  // a two-byte character: two underscores
      {"a/../b c:\\d", "a_.._b_c__d"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(engine::sanitizeFileComponent(k.in), k.out) << k.in;
}

TEST_F(CallAudioTest, WiringEdgeCases) {
  ActiveCall call(*account_, -1);
  call.localUuid = "wire-uuid";
  sipstack::AudioMediaRecorder a, b;
  a.createRecorder(file("a.wav"));
  b.createRecorder(file("b.wav"));

  // First wiring: mic -> call -> speaker.
  EXPECT_TRUE(call.wireAudio(a, 0));
  EXPECT_TRUE(wiredTo(a));
  EXPECT_TRUE(call.audioWired);
  EXPECT_EQ(call.wiredSlot, 0);
  EXPECT_EQ(call.audioMedia, &a);
  EXPECT_THAT(log_.sinceMark(), ElementsAre("INFO Call audio wired (mic->call->speaker) slot=0"));

  // The same slot again: nothing new, but the medium is remembered.
  log_.mark();
  call.audioMedia = nullptr;
  EXPECT_FALSE(call.wireAudio(a, 0));
  EXPECT_EQ(call.audioMedia, &a);
  EXPECT_TRUE(wiredTo(a));
  EXPECT_THAT(log_.sinceMark(), ElementsAre("DEBUG Call audio already connected on slot 0"));

  // Another slot: the old one is unwired first.
  log_.mark();
  EXPECT_TRUE(call.wireAudio(b, 1));
  EXPECT_FALSE(touchesDevice(a));
  EXPECT_TRUE(wiredTo(b));
  EXPECT_EQ(call.wiredSlot, 1);
  EXPECT_EQ(call.audioMedia, &b);
  EXPECT_THAT(log_.sinceMark(), ElementsAre("DEBUG Call audio unwired from sound devices",
                                            "INFO Call audio wired (mic->call->speaker) slot=1"));

  // A local hold clears only the flag; unwiring still removes the connections.
  call.audioWired = false;
  EXPECT_TRUE(wiredTo(b));
  log_.mark();
  call.unwireAudio();
  EXPECT_FALSE(touchesDevice(b));
  EXPECT_FALSE(call.audioWired);
  EXPECT_EQ(call.wiredSlot, -1);
  EXPECT_EQ(call.audioMedia, nullptr);
  EXPECT_THAT(log_.sinceMark(), ElementsAre("DEBUG Call audio unwired from sound devices"));

  // Unwiring what is not wired only resets the slot, silently.
  log_.mark();
  call.wiredSlot = 3;
  call.unwireAudio();
  EXPECT_EQ(call.wiredSlot, -1);
  EXPECT_TRUE(log_.sinceMark().empty());

  // While the engine shuts down nothing is wired.
  SipManager::getInstance().shuttingDown = true;
  const bool wired = call.wireAudio(a, 0);
  SipManager::getInstance().shuttingDown = false;
  EXPECT_FALSE(wired);
  EXPECT_FALSE(touchesDevice(a));
  EXPECT_FALSE(call.audioWired);
  EXPECT_TRUE(log_.sinceMark().empty());
}

TEST_F(CallAudioTest, WiredMicrophoneReachesTheCallAndACallWithoutMediaIsNotRewired) {
  // A call that was never placed has no media the stack could report: the
  // device switch leaves it unwired, and findActiveAudioMedia finds nothing.
  sipstack::AudioMediaRecorder rec;  // outlives the call wired to it
  ActiveCall call(*account_, -1);
  rec.createRecorder(file("mic.wav"));
  ASSERT_TRUE(call.wireAudio(rec, 0));
  ASSERT_TRUE(sipstack::testing::recordedAtLeast(file("mic.wav"), static_cast<unsigned>(kRate), 0.6));
  const auto wav = checkWav(file("mic.wav"), true, true);  // still being written
  ASSERT_TRUE(wav.valid) << wav.problem;
  ASSERT_GT(wav.samples.size(), 4000u);
  EXPECT_TRUE(dominantTone(lastSamples(wav.samples, 4000), 600, kRate)) << "the microphone is not on the call";

  call.unwireAudio();
  EXPECT_FALSE(touchesDevice(rec));
  log_.mark();
  call.reconnectAudioForDeviceSwitch();
  EXPECT_FALSE(call.audioWired);
  EXPECT_EQ(call.findActiveAudioMedia(-1), nullptr);
  call.terminated = 1;
  EXPECT_EQ(call.findActiveAudioMedia(-1), nullptr);
}

TEST_F(CallAudioTest, RecordsBothSidesIntoOnePairOfFilesOfTheDayFolder) {
  const std::string base = *dir_ + "/rec/deeper/still";  // parents made as needed
  SipManager::getInstance().config.localCallRecordingDir = base;
  ActiveCall call(*account_, -1);
  sipstack::ToneGenerator remote;
  remote.createToneGenerator();
  remote.play({{440, 0, 1000, 0, 0, 0}}, true);
  sipstack::CallInfo info;
  info.callIdString = "a84b4c76e66710@pc33.atlanta.example.com";

  const long long before = nowMs();
  call.startLocalRecording(remote, devices().getCaptureDevMedia(), info);
  const long long after = nowMs();
  const std::string folder = base + "/" + today();
  const std::regex name(std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(/(\d+)_a84b4c76e66710_pc33\.atlanta\.example\.com_(remote|agent)\.wav)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(call.remoteRecordingPath, m, name)) << call.remoteRecordingPath;
  EXPECT_EQ(m[2], "remote");
  const long long startMs = std::stoll(m[1]);
  EXPECT_GE(startMs, before);
  EXPECT_LE(startMs, after);
  EXPECT_EQ(call.agentRecordingPath, folder + "/" + m[1].str() + "_a84b4c76e66710_pc33.atlanta.example.com_agent.wav");
  EXPECT_THAT(log_.sinceMark(),
              ElementsAre("INFO Local call recording started (remote/customer): " + call.remoteRecordingPath,
                          "INFO Local call recording started (agent/mic): " + call.agentRecordingPath));

  // Later reports (a hold and a resume) find the recorders in place.
  const std::string remotePath = call.remoteRecordingPath, agentPath = call.agentRecordingPath;
  ASSERT_TRUE(sipstack::testing::recordedAtLeast(remotePath, static_cast<unsigned>(kRate), 0.6));
  log_.mark();
  call.startLocalRecording(remote, devices().getCaptureDevMedia(), info);
  EXPECT_EQ(call.remoteRecordingPath, remotePath);
  EXPECT_TRUE(log_.sinceMark().empty());
  ASSERT_TRUE(sipstack::testing::recordedAtLeast(remotePath, static_cast<unsigned>(kRate), 1.0));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  // Valid while recording, and after.
  const auto live = checkWav(remotePath, true, true);
  EXPECT_TRUE(live.valid) << live.problem;
  log_.mark();
  call.stopLocalRecording();
  EXPECT_EQ(call.remoteRecorder, nullptr);
  EXPECT_EQ(call.agentRecorder, nullptr);
  EXPECT_TRUE(call.remoteRecordingPath.empty());
  EXPECT_TRUE(call.agentRecordingPath.empty());
  EXPECT_THAT(log_.sinceMark(), ElementsAre("INFO Local call recording stopped (remote/customer): " + remotePath,
                                            "INFO Local call recording stopped (agent/mic): " + agentPath));
  const auto remoteWav = checkWav(remotePath), agentWav = checkWav(agentPath);
  ASSERT_TRUE(remoteWav.valid) << remoteWav.problem;
  ASSERT_TRUE(agentWav.valid) << agentWav.problem;
  EXPECT_EQ(remoteWav.rate, 8000u);
  // The stop kept what the file held, and never more than the time that
  // passed went in (nothing written twice).
  EXPECT_GE(remoteWav.samples.size(), live.samples.size());
  EXPECT_LE(remoteWav.samples.size() / kRate, (nowMs() - before) / 1000.0 + 0.1);
  // Both sides recorded the media clock's frames from the first report to
  // the stop: as long as each other (the two recorders join and leave the
  // bridge one after the other, up to a few frames apart on a busy
  // machine), and their tones all through.
  EXPECT_NEAR(static_cast<double>(agentWav.samples.size()), static_cast<double>(remoteWav.samples.size()), kRate / 5)
      << "agent side against the remote side";
  const struct {
    const char* side;
    const std::vector<int16_t>& samples;
    double freq;
  } sides[] = {{"remote side", remoteWav.samples, 440}, {"agent side: the microphone", agentWav.samples, 600}};
  for (const auto& side : sides) {
    for (size_t at = 0; at + 4000 <= side.samples.size(); at += 4000) {
      const std::vector<int16_t> part(side.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      side.samples.begin() + static_cast<std::ptrdiff_t>(at + 4000));
      EXPECT_TRUE(dominantTone(part, side.freq, kRate)) << side.side << " at " << at / kRate << " s";
    }
  }

  // Stopping again, or a call that never recorded: nothing is logged.
  log_.mark();
  call.stopLocalRecording();
  ActiveCall never(*account_, -1);
  never.stopLocalRecording();
  EXPECT_TRUE(log_.sinceMark().empty());
}

TEST_F(CallAudioTest, TheIdComesFromTheCallIdTheLocalUuidOrIsCall) {
  const struct {
    std::string callId, uuid, id;
  } cases[] = {
      {"abc@host", "u-1", "abc_host"},
      {"", "4f2c-9a1e", "4f2c-9a1e"},
      {"", "", "call"},
      {"\xe2\x82\xac", "u-2", "___"},  // sanitised, not empty: kept as it is
  };
  sipstack::ToneGenerator remote;
  remote.createToneGenerator();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.callId + "|" + k.uuid);
    ActiveCall call(*account_, -1);
    call.localUuid = k.uuid;
    sipstack::CallInfo info;
    info.callIdString = k.callId;
    call.startLocalRecording(remote, devices().getCaptureDevMedia(), info);
    const std::string remoteName = fs::path(call.remoteRecordingPath).filename().string();
    const std::string agentName = fs::path(call.agentRecordingPath).filename().string();
    EXPECT_TRUE(std::regex_match(remoteName, std::regex(R"(\d{13}_)" + k.id + "_remote\\.wav"))) << remoteName;
    EXPECT_EQ(agentName, remoteName.substr(0, remoteName.size() - 10) + "agent.wav");
    EXPECT_TRUE(fs::exists(call.remoteRecordingPath));
    EXPECT_TRUE(fs::exists(call.agentRecordingPath));
  }
}

TEST_F(CallAudioTest, AnEmptyFolderSettingRecordsUnderTheCurrentFolder) {
  SipManager::getInstance().config.localCallRecordingDir = "";
  const fs::path cwd = fs::current_path();
  fs::create_directories(*dir_ + "/rec/cwd");
  fs::current_path(*dir_ + "/rec/cwd");
  ActiveCall call(*account_, -1);
  sipstack::ToneGenerator remote;
  remote.createToneGenerator();
  sipstack::CallInfo info;
  info.callIdString = "x1";
  call.startLocalRecording(remote, devices().getCaptureDevMedia(), info);
  const std::string path = call.remoteRecordingPath;
  call.stopLocalRecording();
  fs::current_path(cwd);
  EXPECT_EQ(fs::path(path).parent_path().string(), "local-call-recordings/" + today());
  EXPECT_TRUE(fs::exists(*dir_ + "/rec/cwd/" + path));
}

TEST_F(CallAudioTest, DisabledRecordingCreatesNothing) {
  SipManager::getInstance().config.localCallRecordingEnabled = false;
  ActiveCall call(*account_, -1);
  sipstack::ToneGenerator remote;
  remote.createToneGenerator();
  call.startLocalRecording(remote, devices().getCaptureDevMedia(), sipstack::CallInfo());
  EXPECT_EQ(call.remoteRecorder, nullptr);
  EXPECT_FALSE(fs::exists(*dir_ + "/rec"));
  EXPECT_THAT(log_.sinceMark(), ElementsAre("DEBUG Local call recording skipped (disabled in active config)"));
}

TEST_F(CallAudioTest, AFailedStartRecordsNeitherSideAndTheNextReportTriesAgain) {
  sipstack::ToneGenerator remote;
  remote.createToneGenerator();
  sipstack::CallInfo info;
  info.callIdString = "retry@host";
  ActiveCall call(*account_, -1);

  // The base folder cannot be made: a file stands in its way.
  fs::create_directories(*dir_ + "/rec");
  std::ofstream(*dir_ + "/rec/blocked") << "a file";
  SipManager::getInstance().config.localCallRecordingDir = *dir_ + "/rec/blocked/calls";
  call.startLocalRecording(remote, devices().getCaptureDevMedia(), info);
  EXPECT_EQ(call.remoteRecorder, nullptr);
  EXPECT_EQ(call.agentRecorder, nullptr);
  EXPECT_TRUE(call.remoteRecordingPath.empty());
  const auto warned = log_.sinceMark();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("WARN Local call recording failed: ", 0), 0u) << warned[0];
  EXPECT_NE(warned[0].find("blocked"), std::string::npos) << "the exception's text names the path";

  // The agent side fails after the remote side started: neither records.
  fs::remove(*dir_ + "/rec/blocked");
  log_.mark();
  sipstack::AudioMedia unbound;  // no bridge port: connecting from it fails
  call.startLocalRecording(remote, unbound, info);
  EXPECT_EQ(call.remoteRecorder, nullptr);
  EXPECT_EQ(call.agentRecorder, nullptr);
  EXPECT_TRUE(call.agentRecordingPath.empty());
  const auto failed = log_.sinceMarkStartingWith("WARN Local call recording failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("EINVALIDOP"), std::string::npos) << failed[0];
  EXPECT_TRUE(log_.sinceMarkStartingWith("INFO").empty());

  // The next active report starts it.
  log_.mark();
  call.startLocalRecording(remote, devices().getCaptureDevMedia(), info);
  EXPECT_NE(call.remoteRecorder, nullptr);
  EXPECT_NE(call.agentRecorder, nullptr);
  EXPECT_EQ(log_.sinceMarkStartingWith("INFO Local call recording started").size(), 2u);
}

}  // namespace
