/*
 * Reduces loudspeaker echo in captured audio through one of three back ends: Speex, a plain
 * gain-based suppressor, or WebRTC audio processing. The factory checks the settings, picks the
 * back end and returns null when it cannot serve them. In use, playback() leaves state from the
 * played frame (a copy, a level or the library's own analysis), which the next capture() applies
 * while rewriting the microphone frame in place. That state has no lock, so both calls belong on
 * one thread, playback first. Frame sizes count the samples of all channels together.
 */
#include "media/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "sipstack/media.h"

namespace sipstack::media {

namespace {

// The reference is a copy of the last played frame: silence until the first playback(), and used
// again when a capture() comes without a new one.
class SpeexEchoCanceller : public EchoCanceller {
 public:
  SpeexEchoCanceller(unsigned rate, unsigned channels, unsigned spf, unsigned tailMs)
      : ref_(spf, 0), out_(spf, 0) {
    const int frame = static_cast<int>(spf / channels);
    // Speex wants frame and tail in samples per channel: 16000 Hz with a 200 ms tail gives 3200.
    echo_ = speex_echo_state_init_mc(frame, static_cast<int>(rate * tailMs / 1000), static_cast<int>(channels),
                                     static_cast<int>(channels));
    int r = static_cast<int>(rate);
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    // The preprocessor takes a single channel, so with more channels only the cancellation runs,
    // without residual echo suppression.
    if (channels == 1) {
      pre_ = speex_preprocess_state_init(frame, r);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    }
  }
  ~SpeexEchoCanceller() override {
    // The preprocessor keeps a pointer to the echo state, so it is destroyed first.
    if (pre_) speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_);
  }
  void playback(const int16_t* frame) override { std::memcpy(ref_.data(), frame, ref_.size() * sizeof(int16_t)); }
  void capture(int16_t* frame) override {
    speex_echo_cancellation(echo_, frame, ref_.data(), out_.data());
    if (pre_) speex_preprocess_run(pre_, out_.data());
    std::memcpy(frame, out_.data(), out_.size() * sizeof(int16_t));
  }

 private:
  SpeexEchoState* echo_ = nullptr;
  SpeexPreprocessState* pre_ = nullptr;
  std::vector<int16_t> ref_, out_;
};

// Half-duplex echo suppressor: while the far end talks louder than the
// microphone picks up, the microphone is attenuated; the gain moves smoothly.
class SimpleEchoSuppressor : public EchoCanceller {
 public:
  explicit SimpleEchoSuppressor(unsigned spf) : spf_(spf) {}
  void playback(const int16_t* frame) override { farLevel_ = level(frame); }
  void capture(int16_t* frame) override {
    const double nearLevel = level(frame);
    const bool farTalking = farLevel_ > 300.0 && nearLevel < farLevel_ * 2.0;
    // Each far-talking frame rearms the hold at 10. Once that ends, the count runs 9 to 1 with the
    // gain still at 0.1, so nine more frames stay attenuated and the tenth starts to open.
    farHold_ = farTalking ? 10 : (farHold_ > 0 ? farHold_ - 1 : 0);
    const double target = farHold_ > 0 ? 0.1 : 1.0;
    // Spreads the change over the frame to avoid a click: from 1.0 to 0.1 over 160 samples is
    // -0.005625 per sample.
    const double step = (target - gain_) / spf_;
    for (unsigned i = 0; i < spf_; ++i) {
      gain_ += step;
      frame[i] = static_cast<int16_t>(std::lrint(frame[i] * gain_));
    }
    // Drops the rounding error the additions gathered, so it cannot build up over frames.
    gain_ = target;
  }

 private:
  double level(const int16_t* f) const {
    double s = 0;
    for (unsigned i = 0; i < spf_; ++i) s += std::abs(static_cast<int>(f[i]));
    return s / spf_;
  }
  unsigned spf_;
  double farLevel_ = 0.0, gain_ = 1.0;
  int farHold_ = 0;
};

// WebRTC's AEC (audio processing 0.3); it works on 10 ms blocks.
class WebRtcEchoCanceller : public EchoCanceller {
 public:
  // Takes ownership of apm. The tail length is ignored, and block_ counts all channels: 48000 Hz
  // stereo gives 960.
  WebRtcEchoCanceller(webrtc::AudioProcessing* apm, unsigned rate, unsigned channels, unsigned spf, unsigned)
      : apm_(apm), rate_(rate), channels_(channels), spf_(spf), block_(rate / 100 * channels), delayMs_(0) {}
  ~WebRtcEchoCanceller() override { delete apm_; }
  void playback(const int16_t* frame) override {
    for (unsigned off = 0; off + block_ <= spf_; off += block_) {
      fill(frame + off);
      apm_->AnalyzeReverseStream(&af_);
    }
  }
  void capture(int16_t* frame) override {
    for (unsigned off = 0; off + block_ <= spf_; off += block_) {
      fill(frame + off);
      // The library expects a delay before every ProcessStream() call while echo cancellation is
      // on; it stays 0 because the delay-agnostic mode estimates the real one.
      apm_->set_stream_delay_ms(static_cast<int>(delayMs_));
      // On an error the block keeps its captured samples, echo included.
      if (apm_->ProcessStream(&af_) == 0) std::memcpy(frame + off, af_.data_, block_ * sizeof(int16_t));
    }
  }

 private:
  void fill(const int16_t* data) {
    af_.UpdateFrame(0, 0, data, block_ / channels_, static_cast<int>(rate_), webrtc::AudioFrame::kNormalSpeech,
                    webrtc::AudioFrame::kVadUnknown, static_cast<int>(channels_));
  }
  webrtc::AudioProcessing* apm_;
  unsigned rate_, channels_, spf_, block_, delayMs_;
  webrtc::AudioFrame af_;
};

// Accepts only frames made of whole 10 ms blocks, since the block loops would leave a remainder
// unprocessed: at 16000 Hz mono, 320 samples pass and 200 do not.
std::unique_ptr<EchoCanceller> createWebRtc(unsigned rate, unsigned channels, unsigned spf, unsigned tailMs) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return nullptr;
  if (channels < 1 || channels > 2) return nullptr;
  const unsigned block = rate / 100 * channels;
  if (spf % block != 0) return nullptr;
  // The delay between playing and capturing is not known exactly for every
  // device: let the canceller find it.
  webrtc::Config config;
  // The config owns the options handed to Set() and deletes them.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (!apm) return nullptr;
  apm->echo_cancellation()->enable_drift_compensation(false);
  if (apm->echo_cancellation()->Enable(true) != 0) {
    // Nothing owns apm until the canceller is built, so this path must delete it.
    delete apm;
    return nullptr;
  }
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->high_pass_filter()->Enable(true);
  return std::make_unique<WebRtcEchoCanceller>(apm, rate, channels, spf, tailMs);
}

}  // namespace

std::unique_ptr<EchoCanceller> createEchoCanceller(unsigned algorithm, unsigned clockRate, unsigned channels,
                                                   unsigned samplesPerFrame, unsigned tailMs) {
  // Rules out zero divisors and frames that do not split evenly among the channels, before any
  // back end computes with them.
  if (clockRate == 0 || channels == 0 || samplesPerFrame == 0 || samplesPerFrame % channels != 0 || tailMs == 0)
    return nullptr;
  switch (algorithm) {
    case kEchoDefault:
    case kEchoSpeex:
      return std::make_unique<SpeexEchoCanceller>(clockRate, channels, samplesPerFrame, tailMs);
    case kEchoSimple:
      return std::make_unique<SimpleEchoSuppressor>(samplesPerFrame);
    case kEchoWebRtc:
      return createWebRtc(clockRate, channels, samplesPerFrame, tailMs);
    default:  // kEchoWebRtcAec3: this build's WebRTC audio processing has no AEC3
      return nullptr;
  }
}

}  // namespace sipstack::media

namespace sipstack {

// Builds a complete canceller and discards it at once, so the answer covers library setup too; an
// exception counts as unsupported.
bool echoCancellerProbe(unsigned algorithm, unsigned clockRate, unsigned channelCount, unsigned samplesPerFrame,
                        unsigned tailMs) {
  try {
    return media::createEchoCanceller(algorithm, clockRate, channelCount, samplesPerFrame, tailMs) != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace sipstack
