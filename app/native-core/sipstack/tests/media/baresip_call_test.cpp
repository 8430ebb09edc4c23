// Real calls between the stack and baresip on 127.0.0.1: audio both ways
// for every codec both have, DTMF, local and remote hold, recording.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "audio_check.h"
#include "baresip_peer.h"
#include "media/audio_stream.h"
#include "media/media_core.h"
#include "media/wav_file.h"
#include "sipstack/audio_device.h"
#include "sipstack/media.h"
#include "sipstack/sipstack.h"

namespace sipstack {
namespace {

using testing::Baresip;
using testing::dominantTone;
using testing::eventually;
using testing::goertzel;
using testing::recordedAtLeast;
using testing::recordedSamples;
using testing::recordedTail;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class WatchedCall : public Call {
 public:
  using Call::Call;
  void onCallState(OnCallStateParam&) override { changed(); }
  void onCallMediaState(OnCallMediaStateParam&) override { changed(); }
  // Waits until the call's state and first media status are as asked.
  bool waitFor(int state, int mediaStatus, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      try {
        const CallInfo ci = getInfo();
        if (ci.state != state) return false;
        if (mediaStatus < 0) return true;
        return !ci.media.empty() && ci.media[0].status == mediaStatus;
      } catch (...) {
        return false;
      }
    });
  }

 private:
  void changed() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

class BaresipCallTest : public ::testing::Test {
 protected:
  void startEndpoint(const std::string& codecId) {
    startEndpoint(codecId, std::make_unique<Account>());
  }
  void startEndpoint(const std::string& codecId, std::unique_ptr<Account> account) {
    ep_ = std::make_unique<Endpoint>();
    ep_->libCreate();
    EpConfig cfg;
    cfg.logConfig.consoleLevel = 0;
    ep_->libInit(cfg);
    TransportConfig tc;
    tc.boundAddress = "127.0.0.1";
    for (int attempt = 0; attempt < 5; ++attempt) {
      tc.port = static_cast<unsigned>(testing::freePort());
      sipPort_ = static_cast<int>(tc.port);
      try {
        ep_->transportCreate(PJSIP_TRANSPORT_UDP, tc);
        break;
      } catch (const Error&) {
        if (attempt == 4) throw;
      }
    }
    ep_->libStart();
    ep_->audDevManager().setNullDev();
    for (const auto& c : ep_->codecEnum2()) ep_->codecSetPriority(c.codecId, 0);
    ep_->codecSetPriority(codecId, 200);
    acc_ = std::move(account);
    AccountConfig ac;
    ac.idUri = "sip:agent@127.0.0.1";
    acc_->create(ac);
    char tmpl[] = "/tmp/sipstack-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    call_.reset();
    acc_.reset();
    if (ep_) ep_->libDestroy();
    ep_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Places the call and waits for active audio.
  AudioMedia& connect(Baresip& far) {
    call_ = std::make_unique<WatchedCall>(*acc_);
    call_->makeCall(far.uri(), CallOpParam(true));
    EXPECT_TRUE(call_->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_ACTIVE)) << far.log();
    connectedAt_ = std::chrono::steady_clock::now();
    auto* am = dynamic_cast<AudioMedia*>(call_->getMedia(0));
    if (!am) throw std::runtime_error("no call audio");
    return *am;
  }

  std::unique_ptr<Endpoint> ep_;
  std::unique_ptr<Account> acc_;
  std::unique_ptr<WatchedCall> call_;
  std::string dir_;
  std::chrono::steady_clock::time_point connectedAt_;
  int sipPort_ = 0;
};

TEST_F(BaresipCallTest, AudioFlowsBothWaysWithEveryCommonCodec) {
  struct Case {
    const char* codecId;
    const char* baresipName;
  };
  const Case cases[] = {{"PCMU/8000/1", "PCMU"},
                        {"PCMA/8000/1", "PCMA"},
                        {"G722/16000/1", "G722"},
                        {"GSM/8000/1", "GSM"},
                        {"L16/16000/1", "L16/16000/1"}};  // baresip cannot resample to 44.1 kHz
  for (const Case& k : cases) {
    SCOPED_TRACE(k.codecId);
    Baresip far(k.baresipName);
    ASSERT_TRUE(far.ready()) << far.log();
    startEndpoint(k.codecId);
    ToneGenerator tone;
    tone.createToneGenerator();
    tone.play({{1000, 0, 1000, 0, 0, 0}}, true);
    const std::string ours = dir_ + "/from-far.wav";
    {
      AudioMedia& am = connect(far);
      AudioMediaRecorder rec;
      rec.createRecorder(ours);
      tone.startTransmit(am);
      am.startTransmit(rec);
      // 1.5 s of the call as our media clock counts it (a loaded machine or a
      // sanitizer build takes longer to get there).
      EXPECT_TRUE(recordedAtLeast(ours, 16000, 1.5));
      // baresip's 440 Hz reaches our recorder: the last half second holds it
      // (a far end starved of the processor on a loaded machine sends it
      // later or with gaps, not differently).
      std::vector<int16_t> tail;
      EXPECT_TRUE(eventually([&] {
        tail = recordedTail(ours, 8000);
        return tail.size() == 8000 && dominantTone(tail, 440, 16000);
      })) << "440 Hz power " << goertzel(tail, 440, 16000);
      call_->hangup(CallOpParam());
      EXPECT_TRUE(call_->waitFor(PJSIP_INV_STATE_DISCONNECTED, -1));
    }
    auto wav = media::readWav(ours, "test");
    ASSERT_GT(wav.samples.size(), 16000u);
    // Our 1000 Hz reached baresip's recording.
    far.events(200);
    const std::string theirs = far.decodedRecording();
    ASSERT_FALSE(theirs.empty()) << far.log();
    auto got = media::readWav(theirs, "test");
    std::vector<int16_t> mono;
    for (size_t i = 0; i < got.samples.size(); i += got.channels) mono.push_back(got.samples[i]);
    ASSERT_GT(mono.size(), got.rate / 2);
    std::vector<int16_t> last(mono.end() - got.rate / 2, mono.end());
    EXPECT_TRUE(dominantTone(last, 1000, got.rate)) << "1000 Hz power " << goertzel(last, 1000, got.rate);
    TearDown();
  }
}

TEST_F(BaresipCallTest, DtmfHoldAndRecording) {
  Baresip far("PCMU");
  ASSERT_TRUE(far.ready()) << far.log();
  startEndpoint("PCMU/8000/1");
  AudioMedia& am = connect(far);
  ToneGenerator tone;
  tone.createToneGenerator();
  tone.play({{1000, 0, 1000, 0, 0, 0}}, true);
  tone.startTransmit(am);
  const std::string ours = dir_ + "/call.wav";
  auto rec = std::make_unique<AudioMediaRecorder>();
  rec->createRecorder(ours);
  // The media clock's frames from here on: the recorder takes each of them
  // (the one under way as this is read may still go without it).
  const auto core = media::AudioMediaAccess::ref(am)->core.lock();
  ASSERT_NE(core, nullptr);
  const uint64_t recordingFrom = core->devices().ticks();
  am.startTransmit(*rec);
  ASSERT_TRUE(recordedAtLeast(ours, 16000, 0.5));

  // DTMF: the digits arrive as baresip's events, in order.
  call_->dialDtmf("159#");
  std::string digits;
  for (int i = 0; i < 30 && digits.size() < 4; ++i) {
    digits.clear();
    for (const auto& e : far.events(100))
      if (e.rfind("CALL_DTMF_START ", 0) == 0) digits += e.substr(16);
  }
  EXPECT_EQ(digits, "159#");
  EXPECT_THROW(call_->dialDtmf("1X"), Error);

  // Local hold: baresip stops sending; our recorder hears silence.
  call_->setHold(CallOpParam());
  ASSERT_TRUE(call_->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_LOCAL_HOLD));
  ASSERT_TRUE(recordedAtLeast(ours, 16000, 1.0, recordedSamples(ours)));
  auto during = media::readWav(ours, "test").samples;  // the header is valid while recording
  ASSERT_GT(during.size(), 8000u);
  std::vector<int16_t> held(during.end() - 6400, during.end());
  EXPECT_LT(goertzel(held, 440, 16000), 1e-5) << "440 Hz still arrives during local hold";

  CallOpParam unhold(true);
  unhold.opt.flag = PJSUA_CALL_UNHOLD;
  call_->reinvite(unhold);
  ASSERT_TRUE(call_->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_ACTIVE));
  EXPECT_TRUE(eventually([&] {
    const auto after = media::readWav(ours, "test").samples;
    return after.size() > 4800 && dominantTone(std::vector<int16_t>(after.end() - 4800, after.end()), 440, 16000);
  })) << "440 Hz does not come back after the resume";

  // Remote hold: we stop sending, and start again on resume. (baresip stops
  // recording at its hold, so our own stream's counters tell.)
  auto* stream = dynamic_cast<media::AudioStream*>(
      media::AudioMediaAccess::ref(am)->core.lock()->bridge().portAt(am.getPortId()));
  ASSERT_NE(stream, nullptr);
  far.command("hold");
  ASSERT_TRUE(call_->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_REMOTE_HOLD)) << far.log();
  sleepMs(100);
  const auto sentAtHold = stream->stats().rtpSent;
  sleepMs(1000);
  EXPECT_EQ(stream->stats().rtpSent, sentAtHold) << "we kept sending while held by the remote";
  far.command("resume");
  ASSERT_TRUE(call_->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_ACTIVE)) << far.log();
  EXPECT_TRUE(eventually([&] { return stream->stats().rtpSent > sentAtHold + 15; })) << "sending did not resume";
  std::vector<int16_t> tail;
  EXPECT_TRUE(eventually([&] {
    tail = recordedTail(ours, 4800);
    return tail.size() == 4800 && dominantTone(tail, 440, 16000);
  })) << "440 Hz does not reach the recording after the remote's resume: power " << goertzel(tail, 440, 16000);

  const AudioMedia kept = am;  // the call's own object goes with the call
  call_->hangup(CallOpParam());
  EXPECT_TRUE(call_->waitFor(PJSIP_INV_STATE_DISCONNECTED, -1));
  // After the call, its media fails cleanly.
  EXPECT_THROW(tone.startTransmit(kept), Error);
  EXPECT_EQ(kept.getPortId(), -1);
  const uint64_t ticksAtClose = core->devices().ticks();
  rec.reset();
  const uint64_t ticksClosed = core->devices().ticks();
  // Recorded throughout, held or not, to the end: one frame for each frame
  // of the media clock while the recorder was in the bridge.
  const size_t spf = core->bridge().samplesPerFrame();
  const size_t recorded = media::readWav(ours, "test").samples.size();
  EXPECT_GE(recorded, (ticksAtClose - recordingFrom - 1) * spf) << (ticksAtClose - recordingFrom) << " frames";
  EXPECT_LE(recorded, (ticksClosed - recordingFrom + 1) * spf) << (ticksClosed - recordingFrom) << " frames";
}

// An account that answers its calls at once and keeps them.
class AnsweringAccount : public Account {
 public:
  void onIncomingCall(OnIncomingCallParam& prm) override {
    auto call = std::make_unique<WatchedCall>(*this, prm.callId);
    CallOpParam ok;
    ok.statusCode = 200;
    call->answer(ok);
    std::lock_guard<std::mutex> lock(mu);
    incoming = std::move(call);
    cv.notify_all();
  }
  WatchedCall* waitIncoming() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return incoming != nullptr; });
    return incoming.get();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<WatchedCall> incoming;
};

// baresip has no Speex: the stack calls itself, so both ends are ours.
TEST_F(BaresipCallTest, SpeexBetweenTwoCallsOfTheStack) {
  for (const char* codec : {"speex/8000/1", "speex/16000/1", "speex/32000/1"}) {
    SCOPED_TRACE(codec);
    auto owned = std::make_unique<AnsweringAccount>();
    AnsweringAccount* acc = owned.get();
    startEndpoint(codec, std::move(owned));
    call_ = std::make_unique<WatchedCall>(*acc_);
    call_->makeCall("sip:self@127.0.0.1:" + std::to_string(sipPort_), CallOpParam(true));
    WatchedCall* in = acc->waitIncoming();
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(call_->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_ACTIVE));
    ASSERT_TRUE(in->waitFor(PJSIP_INV_STATE_CONFIRMED, PJSUA_CALL_MEDIA_ACTIVE));
    auto* out = dynamic_cast<AudioMedia*>(call_->getMedia(0));
    auto* inMedia = dynamic_cast<AudioMedia*>(in->getMedia(0));
    ASSERT_TRUE(out && inMedia);
    ToneGenerator a, b;
    a.createToneGenerator();
    a.play({{700, 0, 1000, 0, 0, 0}}, true);
    b.createToneGenerator();
    b.play({{1200, 0, 1000, 0, 0, 0}}, true);
    a.startTransmit(*out);
    b.startTransmit(*inMedia);
    const std::string atIn = dir_ + "/at-in.wav", atOut = dir_ + "/at-out.wav";
    {
      AudioMediaRecorder recIn, recOut;
      recIn.createRecorder(atIn);
      recOut.createRecorder(atOut);
      inMedia->startTransmit(recIn);
      out->startTransmit(recOut);
      EXPECT_TRUE(recordedAtLeast(atIn, 16000, 1.2));
      EXPECT_TRUE(recordedAtLeast(atOut, 16000, 1.2));
    }
    call_->hangup(CallOpParam());
    EXPECT_TRUE(call_->waitFor(PJSIP_INV_STATE_DISCONNECTED, -1));
    auto got = media::readWav(atIn, "test").samples;
    ASSERT_GT(got.size(), 8000u);
    EXPECT_TRUE(dominantTone(std::vector<int16_t>(got.end() - 6400, got.end()), 700, 16000));
    got = media::readWav(atOut, "test").samples;
    ASSERT_GT(got.size(), 8000u);
    EXPECT_TRUE(dominantTone(std::vector<int16_t>(got.end() - 6400, got.end()), 1200, 16000));
    acc->incoming.reset();
    TearDown();
  }
}

}  // namespace
}  // namespace sipstack
