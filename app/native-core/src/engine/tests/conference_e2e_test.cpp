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
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "audio_check.h"
#include "baresip_peer.h"
#include "engine_peer_fixture.h"
#include "wav_check.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;
using engine_test::checkWav;
using engine_test::lastSamples;
using enginetest::member;
using sipstack::testing::Baresip;
using sipstack::testing::goertzel;

constexpr double kRate = 8000.0;
constexpr int kToneB = 700;     // the party that calls in
constexpr int kToneAgent = 1000;
constexpr int kToneNone = 1500;  // no one sends it: the floor

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Media checks wait for what they look for rather than for a fixed time: a
// loaded machine or a sanitizer build gets the audio there later, not
// differently. The check is tried until it holds or timeoutMs has passed;
// the last result is returned (with its measurement). Looking early also
// matters for the agent's tone coming back through the echoing leg: the echo
// canceller learns that echo and then takes the tone out of the microphone.
::testing::AssertionResult eventually(const std::function<::testing::AssertionResult()>& check,
                                      int timeoutMs = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ::testing::AssertionResult r = check();
    if (r || std::chrono::steady_clock::now() > end) return r;
    sleepMs(250);
  }
}

// Whether the tone stands well above the floor in the samples.
::testing::AssertionResult toneIn(const std::vector<int16_t>& s, int freq, unsigned rate) {
  const double tone = goertzel(s, freq, rate);
  const double floor = goertzel(s, kToneNone, rate);
  if (tone > 20 * floor && tone > 1e-6) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << freq << " Hz power " << tone << " floor " << floor;
}

// What a baresip phone decoded from us so far, mono, from its newest
// recording (a re-INVITE may start another); rate 0 when there is none.
struct Heard {
  std::vector<int16_t> mono;
  unsigned rate = 0;
};
Heard heardBy(const Baresip& far) {
  Heard out;
  const std::string any = far.decodedRecording();
  if (any.empty()) return out;
  fs::path newest;
  for (const auto& e : fs::directory_iterator(fs::path(any).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find("dec") == std::string::npos || e.path().extension() != ".wav") continue;
    if (newest.empty() || fs::last_write_time(e.path()) > fs::last_write_time(newest)) newest = e.path();
  }
  const auto wav = checkWav(newest.string(), false);
  if (!wav.valid || wav.channels == 0) return out;
  for (size_t i = 0; i < wav.samples.size(); i += wav.channels) out.mono.push_back(wav.samples[i]);
  out.rate = wav.rate;
  return out;
}

// Whether the tone stands well above the floor in the last half second the
// phone heard.
::testing::AssertionResult hears(const Baresip& far, int freq) {
  const Heard h = heardBy(far);
  if (h.rate == 0 || h.mono.size() < h.rate / 2) {
    std::string files;
    const std::string any = far.decodedRecording();
    if (!any.empty())
      for (const auto& e : fs::directory_iterator(fs::path(any).parent_path()))
        files += " " + e.path().filename().string() + "(" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")";
    return ::testing::AssertionFailure() << "no recording:" << files << " first=" << any;
  }
  return toneIn(lastSamples(h.mono, h.rate / 2), freq, h.rate);
}

// How much media may pass after a source went away before its tone ends.
constexpr double kEndsWithinSeconds = 1.5;

// A tone whose source went away at sample `from` of a growing recording
// (read() returns all of it and its rate): it ends within kEndsWithinSeconds
// of media, and once half a second came without it, the whole second after
// that holds none of it either: a gap between bursts is not its end.
::testing::AssertionResult endsAfter(const std::function<std::vector<int16_t>(unsigned*)>& read, size_t from,
                                     int freq) {
  unsigned rate = 0;
  std::vector<int16_t> s = read(&rate);
  const auto need = [&] { return from + static_cast<size_t>((kEndsWithinSeconds + 1.5) * rate); };
  if (!sipstack::testing::eventually(
          [&] {
            s = read(&rate);
            return rate > 0 && s.size() >= need();
          },
          30000))
    return ::testing::AssertionFailure() << s.size() << " of " << (rate ? need() : 0) << " samples recorded";
  const size_t half = rate / 2;
  auto heardAt = [&](size_t at) {
    return toneIn(std::vector<int16_t>(s.begin() + static_cast<std::ptrdiff_t>(at),
                                       s.begin() + static_cast<std::ptrdiff_t>(at + half)),
                  freq, rate);
  };
  auto after = [&](size_t at) { return static_cast<double>(at - from) / rate; };
  size_t quiet = from;
  while (heardAt(quiet)) {
    quiet += half;
    if (after(quiet) > kEndsWithinSeconds)
      return ::testing::AssertionFailure() << freq << " Hz still heard " << after(quiet) << " s after it went away";
  }
  for (size_t at = quiet + half; at < quiet + half + rate; at += half)
    if (heardAt(at))
      return ::testing::AssertionFailure() << freq << " Hz heard again " << after(at) << " s after it went away, "
                                           << after(quiet) << " s after the first half second without it";
  return ::testing::AssertionSuccess();
}

class ConferenceE2eTest : public enginetest::EngineFixture {
 protected:
  // The agent's sound device plays the agent's tone into its microphone and
  // keeps what reaches the speaker.
  void beforeEngineStarts() override {
    alsa_ = std::make_unique<sipstack::testing::AlsaTestConfig>(sipstack::testing::sine(kToneAgent, kRate, 8000 * 300));
  }
  void afterEngineStopped() override {
    farB_.reset();
    alsa_.reset();
  }

  static SipManager& engine() { return SipManager::getInstance(); }

  // Two talking calls: A placed through the echoing exchange (held when B is
  // answered), B calling in. Leaves their Call-IDs in a_ and b_.
  void twoCalls(const std::string& numberA = "5000") {
    numberA_ = numberA;
    farB_ = std::make_unique<Baresip>("PCMU", kToneB);
    ASSERT_TRUE(farB_->ready());
    registerWith(std::string(TRANSFER_PEERS_DIR) + "/transfer_exchange.xml", [](common::SipConfig&) {},
                 {"-rtp_echo", "-mp", std::to_string(sipstack::testing::freePort(4))});

    ASSERT_FALSE(engine().makeCall(numberA, "Party A", false, "", "").empty());
    a_ = member(sink_->waitFor("dial", "\"Number\":\"" + numberA + "\""), "CallId");
    ASSERT_NE(sink_->waitFor("call-connected", a_), "") << exchange_->logs();

    farB_->command("dial", "sip:agent@" + address());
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
  ::testing::AssertionResult speakerPlays(int freq) {
    return toneIn(lastSamples(alsa_->playedSamples(), 4000), freq, static_cast<unsigned>(kRate));
  }
  std::vector<int16_t> played(unsigned* rate) {
    *rate = static_cast<unsigned>(kRate);
    return alsa_->playedSamples();
  }
  std::vector<int16_t> heardByB(unsigned* rate) {
    Heard h = heardBy(*farB_);
    *rate = h.rate;
    return std::move(h.mono);
  }

  std::unique_ptr<sipstack::testing::AlsaTestConfig> alsa_;
  std::unique_ptr<Baresip> farB_;
  std::string a_, b_, numberA_;
};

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
  EXPECT_TRUE(eventually([&] { return hears(*farB_, kToneB); })) << "B -> A -> B";
  EXPECT_TRUE(eventually([&] { return hears(*farB_, kToneAgent); })) << "B hears the agent";
  EXPECT_TRUE(eventually([&] { return speakerPlays(kToneAgent); })) << "A hears the agent";  // A -> speaker
  EXPECT_TRUE(eventually([&] { return speakerPlays(kToneB); }));

  // B leaves: A stays as an ordinary call, and nothing of B plays any more.
  // (The agent's tone coming back through A is what the echo canceller
  // learns to remove, so it is not looked for again.)
  farB_->command("hangup");
  const std::string left = sink_->waitFor("conference-participant-left");
  ASSERT_NE(left, "");
  EXPECT_EQ(member(left, "SurvivorCallId"), a_);
  EXPECT_EQ(member(left, "LeftCallId"), b_);
  EXPECT_NE(sink_->waitFor("call-disconnected", b_), "");
  const size_t gone = alsa_->playedSamples().size();
  EXPECT_FALSE(inConference(a_));
  EXPECT_EQ(sink_->count("conference-ended"), 0);
  EXPECT_TRUE(endsAfter([&](unsigned* rate) { return played(rate); }, gone, kToneB)) << "speaker";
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
  ASSERT_TRUE(eventually([&] { return hears(*farB_, kToneB); }));
  ASSERT_TRUE(engine().hangupCall(a_));
  EXPECT_NE(sink_->waitFor("call-disconnected", a_), "");
  const size_t gone = heardBy(*farB_).mono.size();
  EXPECT_FALSE(inConference(b_));
  EXPECT_TRUE(endsAfter([&](unsigned* rate) { return heardByB(rate); }, gone, kToneB)) << "B -> A -> B";
  EXPECT_TRUE(eventually([&] { return hears(*farB_, kToneAgent); }));
  EXPECT_EQ(sink_->count("conference-ended"), 0);
  EXPECT_EQ(sink_->count("conference-participant-left"), 0);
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
