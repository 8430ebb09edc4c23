// Mute, DTMF and barge modes on calls between the engine and baresip (the
// far-end phone) on 127.0.0.1, with a test ALSA configuration as the agent's
// sound device: its microphone plays 1000 Hz. Checked by content at the far
// end: a muted call (one call or every call, muted while talking or before
// its audio was wired) carries no microphone tone, an unmuted one carries it
// again; digits and barge modes arrive as baresip's DTMF events; the events
// in their exact texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "baresip_peer.h"
#include "common/event_system.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "sip_relay.h"
#include "sipstack/account.h"
#include "sipstack/audio_device.h"
#include "wav_check.h"

namespace {

namespace fs = std::filesystem;
using engine::ActiveCall;
using engine::SipManager;
using engine_test::checkWav;
using sipstack::testing::Baresip;
using sipstack::testing::SipRelay;
using sipstack::testing::goertzel;

constexpr double kRate = 8000.0;
constexpr double kMicTone = 1000.0;
// Below this the far end heard no microphone tone (silence decodes to ~0;
// the tone arrives at some 1e-3 and more).
constexpr double kNoTone = 1e-6;
constexpr double kTone = 5e-5;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool waitUntil(const std::function<bool()>& done, int ms = 8000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    sleepMs(20);
  }
  return true;
}

// Keeps every event envelope.
class Events : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(std::move(envelope));
  }
  // The envelopes of one type since the last clear().
  std::vector<std::string> of(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    const std::string head = "{\"EventType\":\"" + type + "\",";
    for (const std::string& e : all_)
      if (e.compare(0, head.size(), head) == 0) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> all_;
};

std::string envelope(const std::string& type, const std::string& data) {
  return "{\"EventType\":\"" + type + "\",\"Data\":" + data + "}";
}

class CallMuteDtmfTest : public ::testing::Test {
 protected:
  static SipManager& engine() { return SipManager::getInstance(); }

  template <typename F>
  static auto locked(F f) {
    common::LockGuard<common::RecursiveMutex> lock(engine().channelMutex);
    return f();
  }
  static int indexOf(const std::string& id) {
    SipManager& m = engine();
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    return m.findChannelIndex(id);
  }
  static engine::CallChannel channelAt(int index) {
    SipManager& m = engine();
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    return m.channels[index];
  }
  static int channelsInUse() {
    SipManager& m = engine();
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    int n = 0;
    for (const auto& ch : m.channels) n += ch.active ? 1 : 0;
    return n;
  }
  static ActiveCall* callOf(const std::string& id) {
    SipManager& m = engine();
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    const int index = m.findChannelIndex(id);
    return index < 0 ? nullptr : m.callAtChannel(index);
  }

  static void SetUpTestSuite() {
    alsa_ = new sipstack::testing::AlsaTestConfig(sipstack::testing::sine(kMicTone, kRate, 8000 * 300));
    char tmpl[] = "/tmp/engine-mute-dtmf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    common::Logger::getInstance().setLogDir(*dir_ + "/logs");
    events_ = std::make_shared<Events>();
    common::EventSystem::getInstance().activate(events_);
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = 0;
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    common::EventSystem::getInstance().deactivate();
    events_.reset();
    common::Logger::getInstance().resetStreamsForTest();
    fs::remove_all(*dir_);
    delete dir_;
    delete alsa_;
  }
  void SetUp() override {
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
    events_->clear();
  }
  void TearDown() override {
    if (!uuid_.empty()) {
      engine().hangupCall(uuid_);
      EXPECT_TRUE(waitUntil([&] { return locked([&] { return callOf(uuid_) == nullptr; }); }));
      sleepMs(200);  // the deferred deletion
    }
    engine().unregister();
    relay_.reset();
    far_.reset();
  }

  // Places the call; waits for its wired audio unless told otherwise.
  void placeCall() {
    uuid_ = engine().makeCall("far", "Far End", false, "session-mute", "");
    ASSERT_FALSE(uuid_.empty());
  }
  void waitWired() {
    ASSERT_TRUE(waitUntil([&] {
      return locked([&] {
        ActiveCall* c = callOf(uuid_);
        return c && c->audioWired;
      });
    })) << far_->log();
    callId_ = locked([&] { return callOf(uuid_)->getInfo().callIdString; });
  }
  // Whether the microphone's bridge port transmits to the call's port.
  bool micReachesCall() {
    return locked([&] {
      ActiveCall* c = callOf(uuid_);
      if (!c || !c->audioMedia) return false;
      const auto listeners =
          engine().endpoint.audDevManager().getCaptureDevMedia().getPortInfo().listeners;
      return std::count(listeners.begin(), listeners.end(), c->audioMedia->getPortId()) > 0;
    });
  }
  bool snapshotMuted() { return engine().getStateSnapshot().find("\"isMuted\":true") != std::string::npos; }

  // What the far end decoded from us, mono.
  std::vector<int16_t> farSamples(unsigned* rate) {
    far_->events(50);
    const std::string path = far_->decodedRecording();
    if (path.empty()) return {};
    const auto got = checkWav(path, false);
    if (!got.valid) return {};
    *rate = got.rate;
    std::vector<int16_t> mono;
    for (size_t i = 0; i < got.samples.size(); i += got.channels) mono.push_back(got.samples[i]);
    return mono;
  }
  size_t farCount() {
    unsigned rate = 0;
    return farSamples(&rate).size();
  }
  // The microphone tone's power in what the far end decoded between two
  // sample counts, leaving out a settling margin at the start.
  double farTonePower(size_t from, size_t to, unsigned marginMs = 300) {
    unsigned rate = 0;
    const auto s = farSamples(&rate);
    from += rate * marginMs / 1000;
    to = std::min(to, s.size());
    if (rate == 0 || from >= to) return 0.0;
    const std::vector<int16_t> part(s.begin() + static_cast<std::ptrdiff_t>(from),
                                    s.begin() + static_cast<std::ptrdiff_t>(to));
    return goertzel(part, kMicTone, rate);
  }
  // The digits of the far end's DTMF events so far.
  std::string farDigits(size_t want) {
    std::string digits;
    for (int i = 0; i < 40; ++i) {
      digits.clear();
      for (const auto& e : far_->events(100))
        if (e.rfind("CALL_DTMF_START ", 0) == 0) digits += e.substr(16);
      if (digits.size() >= want) break;
    }
    return digits;
  }

  void muteBeforeWiring(const std::string& id);

  static sipstack::testing::AlsaTestConfig* alsa_;
  static std::string* dir_;
  static std::shared_ptr<Events> events_;
  std::unique_ptr<Baresip> far_;
  std::unique_ptr<SipRelay> relay_;
  std::string uuid_, callId_;
};

sipstack::testing::AlsaTestConfig* CallMuteDtmfTest::alsa_ = nullptr;
std::string* CallMuteDtmfTest::dir_ = nullptr;
std::shared_ptr<Events> CallMuteDtmfTest::events_;

const std::string kNoVip = "\"IsVIP\":false,\"VipLevel\":0";

TEST_F(CallMuteDtmfTest, MutingATalkingCallSilencesTheMicrophoneAtTheFarEndUntilUnmuted) {
  placeCall();
  waitWired();
  sleepMs(1500);
  const size_t before = farCount();
  ASSERT_GT(before, 0u) << far_->log();
  EXPECT_GT(farTonePower(before - std::min<size_t>(before, 4000), before), kTone) << "the microphone before muting";

  // One call, by either identifier, then every call.
  struct Case {
    const char* what;
    std::string id;
  };
  for (const Case& c : {Case{"by SIP Call-ID", callId_}, Case{"by local identifier", uuid_}, Case{"every call", ""}}) {
    SCOPED_TRACE(c.what);
    events_->clear();
    EXPECT_TRUE(engine().setMute(c.id, true));
    EXPECT_EQ(events_->of("call-muted"), std::vector<std::string>{envelope(
                                             "call-muted", "{\"CallId\":\"" + callId_ + "\"," + kNoVip + "}")});
    EXPECT_FALSE(micReachesCall());
    EXPECT_TRUE(snapshotMuted());
    const size_t mutedAt = farCount();
    sleepMs(1500);
    const size_t unmutedAt = farCount();
    EXPECT_LT(farTonePower(mutedAt, unmutedAt), kNoTone) << "the microphone reaches the far end while muted";

    EXPECT_TRUE(engine().setMute(c.id, false));
    EXPECT_EQ(events_->of("call-unmuted"), std::vector<std::string>{envelope(
                                               "call-unmuted", "{\"CallId\":\"" + callId_ + "\"," + kNoVip + "}")});
    EXPECT_TRUE(micReachesCall());
    EXPECT_FALSE(snapshotMuted());
    sleepMs(1500);
    EXPECT_GT(farTonePower(unmutedAt, farCount()), kTone) << "the microphone after unmuting";
  }

  // No such call: false and no event.
  events_->clear();
  EXPECT_FALSE(engine().setMute("no-such-call", true));
  EXPECT_TRUE(events_->of("call-muted").empty());
}

// A mute asked for before the call's audio is wired holds from the wiring on:
// the far end never hears the microphone, the page is told the truth, and an
// unmute brings the microphone in.
void CallMuteDtmfTest::muteBeforeWiring(const std::string& id) {
  placeCall();
  const std::string target = id == "uuid" ? uuid_ : "";
  EXPECT_TRUE(engine().setMute(target, true));
  ASSERT_EQ(events_->of("call-muted").size(), 1u);
  EXPECT_TRUE(snapshotMuted());
  waitWired();
  EXPECT_FALSE(micReachesCall()) << "the microphone was wired into a muted call";
  sleepMs(2000);
  const size_t unmutedAt = farCount();
  EXPECT_LT(farTonePower(0, unmutedAt, 0), kNoTone) << "the far end hears the muted call's microphone";
  EXPECT_TRUE(snapshotMuted());

  EXPECT_TRUE(engine().setMute(target, false));
  EXPECT_EQ(events_->of("call-unmuted").size(), 1u);
  EXPECT_TRUE(micReachesCall());
  EXPECT_FALSE(snapshotMuted());
  sleepMs(1500);
  EXPECT_GT(farTonePower(unmutedAt, farCount()), kTone) << "the microphone after unmuting";
}

TEST_F(CallMuteDtmfTest, AMuteOfTheCallBeforeItsAudioIsWiredHoldsWhenItIsWired) { muteBeforeWiring("uuid"); }

TEST_F(CallMuteDtmfTest, AMuteOfEveryCallCoversACallWhoseAudioIsWiredLater) { muteBeforeWiring(""); }

TEST_F(CallMuteDtmfTest, DigitsAndBargeModesArriveAsTelephoneEventsAtTheFarEnd) {
  placeCall();
  waitWired();
  sleepMs(300);

  EXPECT_TRUE(engine().sendDTMF(uuid_, "159#*0"));
  EXPECT_EQ(farDigits(6), "159#*0");
  EXPECT_EQ(events_->of("dtmf-sent"),
            std::vector<std::string>{envelope("dtmf-sent", "{\"CallId\":\"" + uuid_ + "\"," + kNoVip + "}")});

  // Refused: a character outside the table, nothing, no such call.
  events_->clear();
  EXPECT_FALSE(engine().sendDTMF(callId_, "1X"));
  EXPECT_FALSE(engine().sendDTMF(callId_, ""));
  EXPECT_FALSE(engine().sendDTMF("no-such-call", "1"));
  EXPECT_TRUE(events_->of("dtmf-sent").empty());

  // Barge modes: any call takes the digit.
  const char* names[] = {"silent", "agent-only", "customer-only", "conference"};
  for (uint32_t mode : {2u, 0u, 3u, 1u}) {
    SCOPED_TRACE(mode);
    events_->clear();
    EXPECT_TRUE(engine().switchBargeMode(callId_, mode));
    const std::string m = std::to_string(mode);
    EXPECT_EQ(events_->of("barge-mode-changed"),
              std::vector<std::string>{envelope("barge-mode-changed",
                                                "{\"CallId\":\"" + callId_ + "\",\"Mode\":" + m + ",\"ModeName\":\"" +
                                                    names[mode] + "\",\"mode\":" + m + ",\"modeName\":\"" +
                                                    names[mode] + "\"," + kNoVip + "}")});
  }
  EXPECT_EQ(farDigits(10), "159#*02031");

  // Refused modes send nothing.
  events_->clear();
  EXPECT_FALSE(engine().switchBargeMode(callId_, 4));
  EXPECT_FALSE(engine().switchBargeMode(uuid_, static_cast<uint32_t>(-1)));
  EXPECT_FALSE(engine().switchBargeMode("no-such-call", 1));
  EXPECT_EQ(events_->of("barging-error"),
            (std::vector<std::string>{
                envelope("barging-error", "{\"CallId\":\"" + callId_ + "\",\"Message\":\"Invalid barge mode (must be 0-3)\"}"),
                envelope("barging-error", "{\"CallId\":\"" + uuid_ + "\",\"Message\":\"Invalid barge mode (must be 0-3)\"}")}));
  EXPECT_TRUE(events_->of("barge-mode-changed").empty());
  sleepMs(800);
  EXPECT_EQ(farDigits(10), "159#*02031");
}

}  // namespace

namespace {

// Muting one leg of the three-party conference mutes its partner too; the
// event names only the leg asked for. The partner here is a call object not
// placed yet (the far end takes one call at a time): it keeps the choice for
// its wiring.
TEST_F(CallMuteDtmfTest, MutingAConferenceLegMutesItsPartner) {
  placeCall();
  waitWired();
  sipstack::Account stray;
  auto* partner = new ActiveCall(stray, -1);
  SipManager& m = engine();
  int partnerIndex = -1;
  const int ownIndex = indexOf(uuid_);
  {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    for (int i = 0; i < engine::MAX_CHANNELS && partnerIndex < 0; ++i)
      if (!m.channels[i].active) partnerIndex = i;
    engine::CallChannel& ch = m.channels[partnerIndex];
    ch.active = true;
    ch.call = partner;
    ch.info = engine::CallChannelInfo{};
    ch.info.callId = "partner-call";
    ch.info.inConference = true;
    ch.info.partnerCallId = callId_;
    m.channels[ownIndex].info.inConference = true;
    m.channels[ownIndex].info.partnerCallId = "partner-call";
  }

  events_->clear();
  EXPECT_TRUE(engine().setMute(uuid_, true));
  EXPECT_TRUE(channelAt(ownIndex).info.isMuted);
  EXPECT_TRUE(channelAt(partnerIndex).info.isMuted);
  EXPECT_TRUE(partner->muted.load());
  EXPECT_FALSE(micReachesCall());
  EXPECT_EQ(events_->of("call-muted"),
            std::vector<std::string>{envelope("call-muted", "{\"CallId\":\"" + callId_ + "\"," + kNoVip + "}")});
  EXPECT_TRUE(engine().setMute("partner-call", false));
  EXPECT_FALSE(channelAt(ownIndex).info.isMuted);
  EXPECT_FALSE(channelAt(partnerIndex).info.isMuted);
  EXPECT_TRUE(micReachesCall());
  EXPECT_EQ(events_->of("call-unmuted"),
            std::vector<std::string>{envelope("call-unmuted", "{\"CallId\":\"partner-call\"," + kNoVip + "}")});

  {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    m.channels[partnerIndex] = engine::CallChannel{};
    m.clearConferenceState(ownIndex);
  }
  delete partner;
}

// A refused barge-in takes no channel and holds no other call.
TEST_F(CallMuteDtmfTest, ARefusedBargeInTakesNoChannelAndHoldsNoCall) {
  placeCall();
  waitWired();
  const int own = indexOf(uuid_);
  EXPECT_EQ(engine().bargeIn(""), "");
  EXPECT_EQ(channelsInUse(), 1);
  EXPECT_FALSE(channelAt(own).op.wantHold);

  // Every channel taken.
  SipManager& m = engine();
  {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    std::vector<int> filled;
    for (int i = 0; i < engine::MAX_CHANNELS; ++i) {
      if (m.channels[i].active) continue;
      m.channels[i].active = true;
      filled.push_back(i);
    }
    EXPECT_EQ(m.bargeIn("far"), "");
    for (int i : filled) m.channels[i].active = false;
  }
  EXPECT_EQ(channelsInUse(), 1);
  EXPECT_FALSE(channelAt(own).op.wantHold);
  EXPECT_EQ(events_->of("barging-error"),
            (std::vector<std::string>{
                envelope("barging-error", "{\"Message\":\"Missing target number for barge-in\"}"),
                envelope("barging-error", "{\"Message\":\"Maximum calls reached\"}")}));
  EXPECT_TRUE(events_->of("barge-started").empty());
}

// The stack refuses the barge-in INVITE (here: a request URI it cannot
// parse): the channel is free again, the call object gone, the error told.
TEST_F(CallMuteDtmfTest, ABargeInThatTheStackRefusesLeavesTheChannelFree) {
  const std::string domain = engine().config.domain;
  engine().config.domain = "bad host";
  EXPECT_EQ(engine().bargeIn("far"), "");
  engine().config.domain = domain;
  EXPECT_EQ(channelsInUse(), 0);
  EXPECT_EQ(events_->of("barging-error"),
            std::vector<std::string>{envelope("barging-error",
                                              "{\"Message\":\"Barge-in failed: Call::makeCall() error: EINVALIDURI: "
                                              "invalid URI (character not allowed)\"}")});
  EXPECT_TRUE(events_->of("barge-started").empty());
}

}  // namespace
