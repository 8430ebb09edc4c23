// The audio of calls that call control changes under way, on the running
// engine with a test ALSA configuration as the agent's sound device (its
// microphone plays 1000 Hz; no echo canceller, so what comes back is heard
// as it is). The remote parties: calls through a sipp exchange that echoes
// every RTP packet back, a sipp caller that replaces a call and echoes too,
// and a baresip phone calling in with a 700 Hz tone and recording what it
// decodes. Checked by content (Goertzel).
#include <algorithm>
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
#include "engine/active_call.h"
#include "engine_call_fixture.h"
#include "wav_check.h"

namespace {

namespace fs = std::filesystem;
using engine_test::checkWav;
using engine_test::EngineCallTest;
using engine_test::lastSamples;
using engine_test::loggedValues;
using engine_test::member;
using engine_test::waitUntil;
using sipstack::testing::Baresip;
using sipstack::testing::goertzel;

const std::string kPeers = OP_PEERS_DIR;
constexpr double kRate = 8000.0;
constexpr int kToneB = 700;      // the phone that calls in
constexpr int kToneAgent = 1000;  // the agent's microphone
constexpr int kToneNone = 1500;   // no one sends it: the floor
constexpr int kToneMarker = 400;  // sent into a call by the test

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits (bounded) until check() succeeds; a loaded machine gets the audio
// there later, not differently. The last result is returned (with its
// measurement).
::testing::AssertionResult eventually(const std::function<::testing::AssertionResult()>& check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    ::testing::AssertionResult r = check();
    if (r || std::chrono::steady_clock::now() > end) return r;
    sleepMs(100);
  }
}

// Whether freq stands well above the floor in samples.
::testing::AssertionResult toneIn(const std::vector<int16_t>& s, int freq, double rate, const char* where) {
  if (s.size() < 1000) return ::testing::AssertionFailure() << where << ": " << s.size() << " samples";
  const double tone = goertzel(s, freq, rate);
  const double floor = goertzel(s, kToneNone, rate);
  if (tone > 20 * floor && tone > 1e-6) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << where << ": " << freq << " Hz power " << tone << " floor " << floor;
}

// The last half second of what a baresip phone decoded from us (its newest
// recording: a re-INVITE may start another), mono.
::testing::AssertionResult hears(const Baresip& far, int freq) {
  const std::string any = far.decodedRecording();
  if (any.empty()) return ::testing::AssertionFailure() << "no recording";
  fs::path newest;
  for (const auto& e : fs::directory_iterator(fs::path(any).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find("dec") == std::string::npos || e.path().extension() != ".wav") continue;
    if (newest.empty() || fs::last_write_time(e.path()) > fs::last_write_time(newest)) newest = e.path();
  }
  const auto wav = checkWav(newest.string(), false);
  if (!wav.valid || wav.channels == 0) return ::testing::AssertionFailure() << "unreadable " << newest;
  std::vector<int16_t> mono;
  for (size_t i = 0; i < wav.samples.size(); i += wav.channels) mono.push_back(wav.samples[i]);
  return toneIn(lastSamples(mono, wav.rate / 2), freq, wav.rate, "far end");
}

class MergeAndReplaceAudioTest : public EngineCallTest {
 protected:
  static void SetUpTestSuite() {
    alsa_ = new sipstack::testing::AlsaTestConfig(sipstack::testing::sine(kToneAgent, kRate, 8000 * 300));
  }
  static void TearDownTestSuite() {
    delete alsa_;
    alsa_ = nullptr;
  }
  common::SipConfig engineSettings() override {
    common::SipConfig c = EngineCallTest::engineSettings();
    c.echoCancel = false;
    return c;
  }

  // Registers at the exchange that echoes every RTP packet.
  void registerAtEchoingExchange() {
    registerAt(kPeers + "/races_exchange.xml", {"-rtp_echo", "-mp", std::to_string(sipstack::testing::freePort(4))});
  }
  std::string address() { return m().endpoint.transportGetInfo(0).localName; }

  template <typename F>
  static auto locked(F f) {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    return f();
  }
  // The engine's call object of a channel, or nullptr.
  static engine::ActiveCall* callOf(const std::string& callId) {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    const int index = m().findChannelIndex(callId);
    return index < 0 ? nullptr : m().callAtChannel(index);
  }

  // Whether the agent's speaker played freq in the last half second.
  static ::testing::AssertionResult speakerPlays(int freq) {
    return toneIn(lastSamples(alsa_->playedSamples(), 4000), freq, kRate, "speaker");
  }

  static sipstack::testing::AlsaTestConfig* alsa_;
};

sipstack::testing::AlsaTestConfig* MergeAndReplaceAudioTest::alsa_ = nullptr;

// A merge asked while the hold of one leg is still in flight (the exchange
// answers re-INVITEs 1.5 s late): that hold's completion resumes the leg
// again without holding the other one, and "conference-started" comes once
// both legs talk. Each party then hears the other and the agent.
TEST_F(MergeAndReplaceAudioTest, AMergeAskedWhileAHoldIsInFlightStartsWithBothLegsTalking) {
  registerAtEchoingExchange();
  const std::string a = talkingCall("6003");
  ASSERT_FALSE(a.empty());
  Baresip farB("PCMU", kToneB);
  ASSERT_TRUE(farB.ready());
  farB.command("dial", "sip:agent@" + address());
  const std::string b = member(events_->waitFor("incoming-call", "", 10000), "CallId");
  ASSERT_FALSE(b.empty()) << farB.log();
  ASSERT_TRUE(m().answerCall(b, false));  // holds A
  ASSERT_NE(events_->waitFor("call-connected", b), "");
  ASSERT_EQ(opState(a).opInFlight, engine::kOpHold);

  ASSERT_TRUE(m().mergeCalls("", a + "," + b));
  const std::string started = events_->waitFor("conference-started", "", 20000);
  ASSERT_NE(started, "") << events_->waitFor("conference-failed", "", 0);
  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    const engine::CallChannelInfo info = channelInfo(id);
    EXPECT_TRUE(info.inConference);
    EXPECT_FALSE(info.isOnHold);
    EXPECT_TRUE(info.mergePartnerId.empty());
    EXPECT_EQ(opState(id).opInFlight, engine::kOpNone);
  }
  EXPECT_EQ(events_->count("call-hold", b), 0u);
  EXPECT_EQ(loggedValues(*exchange_, "re-INVITE dir="), (std::vector<std::string>{"sendonly", "sendrecv"}))
      << exchange_->logs();

  EXPECT_TRUE(eventually([&] { return hears(farB, kToneB); })) << "B -> A -> B";
  EXPECT_TRUE(eventually([&] { return hears(farB, kToneAgent); })) << "B hears the agent";
  EXPECT_TRUE(eventually([&] { return speakerPlays(kToneB); })) << "the agent hears B through A";
}

// A call that the agent muted is replaced by a new one (an INVITE with
// Replaces from a caller that echoes what it receives): the new call goes on
// muted, says so ("call-muted" for it after "call-replaced"), and the
// agent's microphone reaches it only once it is unmuted.
TEST_F(MergeAndReplaceAudioTest, AMutedCallsReplacementStaysMutedUntilUnmuted) {
  registerAtEchoingExchange();
  const std::string old = talkingCall("6002");
  ASSERT_FALSE(old.empty());
  ASSERT_TRUE(m().setMute(old, true));
  // Replaces names the call as the exchange knows it: our tag is its
  // to-tag, the exchange's the from-tag.
  const std::string trace = exchange_->messages();
  const std::string ourTag = sipstack::testing::tagIn(engine_test::messageOfCall(trace, "INVITE sip:6002@", old), "From:");
  const std::string farTag = sipstack::testing::tagIn(engine_test::messageOfCall(trace, "SIP/2.0 200 OK", old), "To:");
  ASSERT_FALSE(ourTag.empty());
  ASSERT_FALSE(farTag.empty());
  sipstack::testing::SippPeer caller(kPeers + "/replacing_caller.xml",
                                     {address(), "-key", "caller", "5550907", "-key", "replaces",
                                      old + ";to-tag=" + ourTag + ";from-tag=" + farTag, "-rtp_echo", "-mp",
                                      std::to_string(sipstack::testing::freePort(4))},
                                     1, 60);
  const std::string replaced = events_->waitFor("call-replaced", "", 10000);
  ASSERT_NE(replaced, "") << caller.logs();
  const std::string next = member(replaced, "newCallId");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(member(replaced, "oldCallId"), old);
  ASSERT_NE(events_->waitFor("call-muted", next), "");
  std::vector<std::string> order = events_->typesWith(next);
  order.resize(std::min<size_t>(order.size(), 2));
  EXPECT_EQ(order, (std::vector<std::string>{"call-replaced", "call-muted"}));
  EXPECT_TRUE(channelInfo(next).isMuted);
  ASSERT_NE(events_->waitFor("call-disconnected", old), "");

  // The caller echoes what it receives: nothing of the agent while muted.
  // A marker tone sent into the call (as a conference partner's voice
  // would be: the mute cuts the microphone only) shows when the echo is up;
  // from there on the speaker's output is looked at over its next two
  // seconds, half a second at a time.
  sipstack::ToneGenerator marker;
  marker.createToneGenerator(static_cast<unsigned>(kRate));
  marker.play({{kToneMarker, 0, 1000, 0, 0, 0}}, true);
  ASSERT_TRUE(waitUntil(
      [&] {
        return locked([&] {
          engine::ActiveCall* call = callOf(next);
          if (!call || !call->audioWired || !call->audioMedia) return false;
          marker.startTransmit(*call->audioMedia);
          return true;
        });
      },
      10000));
  ASSERT_TRUE(eventually([] { return speakerPlays(kToneMarker); })) << "the caller's echo";
  const size_t echoed = alsa_->playedSamples().size();
  ASSERT_TRUE(waitUntil([&] { return alsa_->playedSamples().size() >= echoed + 4 * 4000; }, 30000));
  const std::vector<int16_t> played = alsa_->playedSamples();
  ASSERT_GE(played.size(), echoed + 4 * 4000) << "the speaker's file began again";
  // The half second before the echo showed (as far as the speaker played
  // it), and the two seconds after it.
  for (size_t at = echoed >= 4000 ? echoed - 4000 : echoed; at + 4000 <= echoed + 4 * 4000; at += 4000) {
    const std::vector<int16_t> part(played.begin() + static_cast<std::ptrdiff_t>(at),
                                    played.begin() + static_cast<std::ptrdiff_t>(at + 4000));
    EXPECT_FALSE(toneIn(part, kToneAgent, kRate, "speaker"))
        << "muted, " << (static_cast<double>(at) + 4000 - static_cast<double>(echoed)) / kRate
        << " s after the echo showed";
  }
  const std::vector<int16_t> windows(played.begin() + static_cast<std::ptrdiff_t>(echoed),
                                     played.begin() + static_cast<std::ptrdiff_t>(echoed + 4 * 4000));
  EXPECT_TRUE(toneIn(windows, kToneMarker, kRate, "speaker")) << "the echo went on";
  ASSERT_TRUE(m().setMute(next, false));
  EXPECT_FALSE(channelInfo(next).isMuted);
  EXPECT_TRUE(eventually([] { return speakerPlays(kToneAgent); }));

  EXPECT_TRUE(m().hangupCall(next));
  EXPECT_NE(events_->waitFor("call-disconnected", next), "");
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
}

}  // namespace
