// The three-party conference on the running engine with a test ALSA
// configuration as the agent's sound device (its microphone plays 1000 Hz).
// The remote parties: A, called through a sipp exchange that echoes every RTP
// packet back (it is put on hold when B is answered, and resumed by the
// merge), and B, a baresip phone calling in with a 700 Hz tone and recording
// what it decodes. Checked by content: once merged, B hears its own tone
// back through A (B -> A -> B) and the agent, and the agent's speaker hears
// the agent's tone back through A (A receives the agent). A leg that leaves
// leaves the other as an ordinary call; the agent hanging up the active leg
// ends the conference and both calls; hanging up the held leg splits the
// active one off as an ordinary call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "baresip_peer.h"
#include "common/event_system.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "sipp_peer.h"
#include "wav_check.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;
using engine_test::checkWav;
using engine_test::lastSamples;
using sipstack::testing::Baresip;
using sipstack::testing::goertzel;

constexpr double kRate = 8000.0;
constexpr int kToneB = 700;     // the party that calls in
constexpr int kToneAgent = 1000;
constexpr int kToneNone = 1500;  // no one sends it: the floor

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class CapturingSink : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  std::string waitFor(const std::string& type, const std::string& part = "", int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& e : events_)
        if (e.find("\"EventType\":\"" + type + "\"") != std::string::npos && e.find(part) != std::string::npos) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  int count(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& e : events_)
      if (e.find("\"EventType\":\"" + type + "\"") != std::string::npos) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::string member(const std::string& envelope, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(envelope, m, re) ? m[1].str() : "";
}

// The last half second of what a baresip phone decoded from us, mono; its
// newest recording (a re-INVITE may start another).
std::vector<int16_t> heardBy(const Baresip& far, unsigned* rate) {
  const std::string any = far.decodedRecording();
  if (any.empty()) return {};
  fs::path newest;
  for (const auto& e : fs::directory_iterator(fs::path(any).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find("dec") == std::string::npos || e.path().extension() != ".wav") continue;
    if (newest.empty() || fs::last_write_time(e.path()) > fs::last_write_time(newest)) newest = e.path();
  }
  const auto wav = checkWav(newest.string(), false);
  if (!wav.valid || wav.channels == 0) return {};
  std::vector<int16_t> mono;
  for (size_t i = 0; i < wav.samples.size(); i += wav.channels) mono.push_back(wav.samples[i]);
  *rate = wav.rate;
  return lastSamples(mono, wav.rate / 2);
}

// Whether the tone stands well above the floor in what the phone hears.
::testing::AssertionResult hears(const Baresip& far, int freq) {
  unsigned rate = 0;
  const auto s = heardBy(far, &rate);
  if (s.size() < 1000) {
    std::string files;
    const std::string any = far.decodedRecording();
    if (!any.empty())
      for (const auto& e : fs::directory_iterator(fs::path(any).parent_path()))
        files += " " + e.path().filename().string() + "(" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")";
    return ::testing::AssertionFailure() << "no recording:" << files << " first=" << any;
  }
  const double tone = goertzel(s, freq, rate);
  const double floor = goertzel(s, kToneNone, rate);
  if (tone > 20 * floor && tone > 1e-6) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << freq << " Hz power " << tone << " floor " << floor;
}

class ConferenceE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new sipstack::testing::AlsaTestConfig(sipstack::testing::sine(kToneAgent, kRate, 8000 * 300));
    char tmpl[] = "/tmp/engine-conference-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    common::Logger::getInstance().setLogDir(*dir_ + "/logs");
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = 0;
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::Logger::getInstance().resetStreamsForTest();
    fs::remove_all(*dir_);
    delete dir_;
    delete alsa_;
  }
  void SetUp() override { common::EventSystem::getInstance().activate(sink_); }
  void TearDown() override {
    SipManager::getInstance().hangupAll();
    for (const std::string& id : {a_, b_})
      if (!id.empty()) sink_->waitFor("call-disconnected", id, 5000);
    if (exchange_) SipManager::getInstance().unregister();
    exchange_.reset();
    farB_.reset();
    common::EventSystem::getInstance().deactivate();
  }

  static SipManager& engine() { return SipManager::getInstance(); }

  // Two talking calls: A placed through the echoing exchange (held when B is
  // answered), B calling in. Leaves their Call-IDs in a_ and b_.
  void twoCalls(const std::string& numberA = "5000") {
    numberA_ = numberA;
    exchange_ = std::make_unique<sipstack::testing::SippPeer>(
        std::string(TRANSFER_PEERS_DIR) + "/transfer_exchange.xml",
        std::vector<std::string>{"-rtp_echo", "-mp", std::to_string(sipstack::testing::freePort())}, 100, 60);
    farB_ = std::make_unique<Baresip>("PCMU", kToneB);
    ASSERT_TRUE(farB_->ready());
    common::SipConfig c = engine().config;
    c.server = exchange_->hostPort();
    c.username = "1001";
    c.password = "secret";
    c.transport = "udp";
    ASSERT_TRUE(engine().registerAccount(c));
    ASSERT_NE(sink_->waitFor("registration-state", "\"isRegistered\":true"), "");

    ASSERT_FALSE(engine().makeCall(numberA, "Party A", false, "", "").empty());
    a_ = member(sink_->waitFor("dial", "\"Number\":\"" + numberA + "\""), "CallId");
    ASSERT_NE(sink_->waitFor("call-connected", a_), "") << exchange_->logs();

    const std::string address = engine().endpoint.transportGetInfo(0).localName;
    farB_->command("dial", "sip:agent@" + address);
    b_ = member(sink_->waitFor("incoming-call"), "CallId");
    ASSERT_FALSE(b_.empty()) << farB_->log();
    ASSERT_TRUE(engine().answerCall(b_, false));
    ASSERT_NE(sink_->waitFor("call-connected", b_), "");
    ASSERT_NE(sink_->waitFor("call-hold", a_), "");
  }

  // Merges the two calls; B talks and A is held, so B is the active leg.
  void merge() {
    ASSERT_TRUE(engine().mergeCalls("", " " + a_ + " ,," + b_ + "\n"));
    const std::string started = sink_->waitFor("conference-started");
    ASSERT_NE(started, "");
    EXPECT_EQ(member(started, "CallId"), b_);
    EXPECT_EQ(member(started, "ParticipantCallIds"), b_ + "," + a_);
    EXPECT_EQ(member(started, "UserList"), "far," + numberA_);
    EXPECT_EQ(member(started, "Number"), "far && " + numberA_);
  }

  bool inConference(const std::string& id) {
    common::LockGuard<common::RecursiveMutex> lock(engine().channelMutex);
    const int index = engine().findChannelIndex(id);
    return index >= 0 && engine().channels[index].info.inConference;
  }

  // Whether the agent's speaker plays the tone well above the floor.
  static ::testing::AssertionResult speakerPlays(int freq) {
    const auto played = lastSamples(alsa_->playedSamples(), 4000);
    const double tone = goertzel(played, freq, kRate);
    const double floor = goertzel(played, kToneNone, kRate);
    if (tone > 20 * floor && tone > 1e-6) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "speaker: " << freq << " Hz power " << tone << " floor " << floor;
  }

  static sipstack::testing::AlsaTestConfig* alsa_;
  static std::string* dir_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::unique_ptr<sipstack::testing::SippPeer> exchange_;
  std::unique_ptr<Baresip> farB_;
  std::string a_, b_, numberA_;
};

sipstack::testing::AlsaTestConfig* ConferenceE2eTest::alsa_ = nullptr;
std::string* ConferenceE2eTest::dir_ = nullptr;

TEST_F(ConferenceE2eTest, MergedPartiesHearEachOtherAndTheAgentUntilOneLeaves) {
  twoCalls();
  // Before the merge nothing of B comes back to B, and A (held) sends nothing
  // of the agent's back.
  sleepMs(1000);
  EXPECT_FALSE(hears(*farB_, kToneB));
  EXPECT_FALSE(speakerPlays(kToneAgent));
  merge();
  EXPECT_TRUE(inConference(a_));
  EXPECT_TRUE(inConference(b_));
  sleepMs(1500);
  EXPECT_TRUE(hears(*farB_, kToneB)) << "B -> A -> B";
  EXPECT_TRUE(hears(*farB_, kToneAgent)) << "B hears the agent";
  EXPECT_TRUE(speakerPlays(kToneAgent)) << "A hears the agent";  // A -> speaker
  EXPECT_TRUE(speakerPlays(kToneB));

  // B leaves: A stays as an ordinary call, and nothing of B plays any more.
  // (The agent's tone coming back through A is what the echo canceller
  // learns to remove, so it is not looked for again.)
  farB_->command("hangup");
  const std::string left = sink_->waitFor("conference-participant-left");
  ASSERT_NE(left, "");
  EXPECT_EQ(member(left, "SurvivorCallId"), a_);
  EXPECT_EQ(member(left, "LeftCallId"), b_);
  EXPECT_NE(sink_->waitFor("call-disconnected", b_), "");
  EXPECT_FALSE(inConference(a_));
  EXPECT_EQ(sink_->count("conference-ended"), 0);
  sleepMs(1000);
  EXPECT_FALSE(speakerPlays(kToneB));
}

TEST_F(ConferenceE2eTest, HangingUpTheActiveLegEndsTheConference) {
  twoCalls();
  merge();
  ASSERT_TRUE(engine().hangupCall(b_));
  const std::string ended = sink_->waitFor("conference-ended");
  ASSERT_NE(ended, "");
  EXPECT_EQ(member(ended, "CallId"), b_);
  EXPECT_EQ(member(ended, "PartnerCallId"), a_);
  EXPECT_NE(sink_->waitFor("call-disconnected", b_), "");
  EXPECT_NE(sink_->waitFor("call-disconnected", a_), "");
  EXPECT_EQ(sink_->count("conference-participant-left"), 0);
}

TEST_F(ConferenceE2eTest, HangingUpTheHeldLegSplitsTheActiveOneOff) {
  twoCalls();
  merge();
  sleepMs(1000);
  ASSERT_TRUE(hears(*farB_, kToneB));
  ASSERT_TRUE(engine().hangupCall(a_));
  EXPECT_NE(sink_->waitFor("call-disconnected", a_), "");
  EXPECT_FALSE(inConference(b_));
  sleepMs(1000);
  EXPECT_EQ(sink_->count("conference-ended"), 0);
  EXPECT_EQ(sink_->count("conference-participant-left"), 0);
  EXPECT_TRUE(hears(*farB_, kToneAgent));
  EXPECT_FALSE(hears(*farB_, kToneB));
}

// A merge while a conference exists hands the two parties to each other: both
// legs are held, then A is referred to B's dialog. The request returns at
// once; the hold and the transfer follow off the calling thread.
TEST_F(ConferenceE2eTest, AMergeDuringAConferenceTransfersThePartiesToEachOther) {
  twoCalls("3006");
  merge();
  const int holdsBefore = sink_->count("call-hold");
  ASSERT_TRUE(engine().mergeCalls("", a_ + "," + b_));
  EXPECT_EQ(exchange_->messages().find("REFER sip:"), std::string::npos) << "the REFER waits for the holds";
  const std::string done = sink_->waitFor("attended-transfer-completed");
  ASSERT_NE(done, "") << exchange_->logs();
  EXPECT_EQ(member(done, "CallId"), a_ + "," + b_);
  EXPECT_GE(sink_->count("call-hold") - holdsBefore, 2);
  EXPECT_NE(exchange_->logs().find("REFER number=3006 Refer-To: <sip:far@127.0.0.1:"), std::string::npos);
  EXPECT_NE(exchange_->logs().find("Replaces="), std::string::npos);
  // The exchange ends A once it took over: B is left alone.
  const std::string left = sink_->waitFor("conference-participant-left");
  EXPECT_EQ(member(left, "SurvivorCallId"), b_);
  EXPECT_NE(sink_->waitFor("call-disconnected", a_), "");
}

}  // namespace
