// The public AudioMedia classes: thin wrappers that check arguments and
// call the bridge of the running media core.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/thread_annotations.h"
#include "media/media_core.h"
#include "media/sound_watch.h"
#include "media/wav_file.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"
#include "sipstack/media.h"

namespace sipstack {

using media::AudioMediaAccess;
using media::MediaCore;
using media::PortRef;

namespace {

// The core and slot of a bound, live port; throws EINVALIDOP otherwise.
std::pair<std::shared_ptr<MediaCore>, int> live(const std::shared_ptr<PortRef>& ref, const char* op) {
  // Three states are refused: no port at all, a core that has been destroyed, and a port marked
  // invalid while its core lives on. The caller gets a strong reference, so the core stays alive
  // for as long as the call uses it.
  if (!ref) throw Error(kEInvalidOp, op, "EINVALIDOP: the media has no bridge port");
  auto core = ref->core.lock();
  if (!core || !ref->valid.load()) throw Error(kEInvalidOp, op, "EINVALIDOP: the media's bridge port is gone");
  return {core, ref->slot};
}

std::shared_ptr<MediaCore> currentCore(const char* op) {
  auto core = MediaCore::current();
  if (!core) throw Error(kEInvalidOp, op, "EINVALIDOP: the media engine is not running");
  return core;
}

}  // namespace

// ---- AudioMedia ----------------------------------------------------------

AudioMedia::AudioMedia() : Media(kMediaTypeAudio) {}
// A copy shares the PortRef instead of getting a port of its own, so all copies see the port
// become invalid at the same moment.
AudioMedia::AudioMedia(const AudioMedia&) = default;
AudioMedia& AudioMedia::operator=(const AudioMedia&) = default;
AudioMedia::~AudioMedia() = default;

void AudioMedia::startTransmit(const AudioMedia& sink) const {
  auto [core, src] = live(port_, "AudioMedia::startTransmit()");
  auto [sinkCore, dst] = live(sink.port_, "AudioMedia::startTransmit()");
  // A slot number means something only within its own core's bridge, so slots of two cores must
  // not be mixed.
  if (core != sinkCore) throw Error(kEInval, "AudioMedia::startTransmit()", "EINVAL: ports of different engines");
  core->connect(src, dst);
}

void AudioMedia::stopTransmit(const AudioMedia& sink) const {
  auto [core, src] = live(port_, "AudioMedia::stopTransmit()");
  auto [sinkCore, dst] = live(sink.port_, "AudioMedia::stopTransmit()");
  // startTransmit() refuses such a pair, so there is no connection to undo. A port that is gone
  // still throws, from live() above.
  if (core != sinkCore) return;
  core->bridge().disconnect(src, dst);
}

void AudioMedia::adjustRxLevel(float level) {
  auto [core, slot] = live(port_, "AudioMedia::adjustRxLevel()");
  core->bridge().setRxLevel(slot, level);
}

void AudioMedia::adjustTxLevel(float level) {
  auto [core, slot] = live(port_, "AudioMedia::adjustTxLevel()");
  core->bridge().setTxLevel(slot, level);
}

unsigned AudioMedia::getRxLevel() const {
  auto [core, slot] = live(port_, "AudioMedia::getRxLevel()");
  return core->bridge().rxSignal(slot);
}

unsigned AudioMedia::getTxLevel() const {
  auto [core, slot] = live(port_, "AudioMedia::getTxLevel()");
  return core->bridge().txSignal(slot);
}

int AudioMedia::getPortId() const {
  // Unlike the other accessors this one does not throw: a missing or invalid port gives -1.
  if (!port_ || !port_->valid.load()) return -1;
  return port_->slot;
}

ConfPortInfo AudioMedia::getPortInfo() const {
  auto [core, slot] = live(port_, "AudioMedia::getPortInfo()");
  return core->bridge().portInfo(slot);
}

// ---- ToneGenerator -------------------------------------------------------

struct ToneGenerator::Impl : public media::BridgePort {
  // Sizes the inline array in List, so the clock thread takes over a new list without allocating
  // an array for it.
  static constexpr size_t kMaxTones = 32;
  static constexpr double kDefaultAmplitude = 12288.0;

  Impl(unsigned rate, unsigned ch) : rate_(rate), channels_(ch) {}

  // API thread.
  void setTones(const ToneDescVector& tones, bool loop) {
    // The list is only parked here; getFrame() takes it over. A second call before that replaces
    // the first one, which is then never heard.
    common::LockGuard<common::Mutex> lock(mutex_);
    pending_.count = std::min(tones.size(), kMaxTones);
    std::copy_n(tones.begin(), pending_.count, pending_.tones);
    pending_.loop = loop;
    hasPending_ = true;
    // Set already here, so isBusy() answers true right after play(), before the clock has produced
    // any tone.
    busy_ = pending_.count > 0;
  }

  // Media clock thread.
  bool getFrame(int16_t* out, size_t samples) override {
    // The clock must not wait for an API thread: if setTones() holds the lock, the old list plays
    // on and the new one is picked up in a later frame.
    if (mutex_.try_lock()) {
      if (hasPending_) {
        cur_ = pending_;
        hasPending_ = false;
        // Every new list starts at its first tone with zero phase, even if it equals the one now
        // playing.
        index_ = 0;
        pos_ = 0;
        phase1_ = phase2_ = 0.0;
      }
      mutex_.unlock();
    }
    // Reached one call after the list ran out, as the frame in which the last tone ended was still
    // delivered, filled up with silence. An empty list from stop() ends here at once.
    if (index_ >= cur_.count) {
      busy_ = false;
      return false;
    }
    // The sample count covers all channels: 320 samples on 2 channels are 160 steps in time.
    const size_t frames = samples / channels_;
    for (size_t f = 0; f < frames; ++f) {
      int16_t v = 0;
      if (index_ < cur_.count) {
        const ToneDesc& t = cur_.tones[index_];
        // Durations become sample positions: 100 ms at 16000 Hz is 1600. The product needs 64
        // bits, since 32767 ms at 192000 Hz gives about 6.3 billion before the division. Negative
        // durations count as 0.
        const uint64_t on = static_cast<uint64_t>(std::max<short>(t.onMsec, 0)) * rate_ / 1000;
        const uint64_t off = static_cast<uint64_t>(std::max<short>(t.offMsec, 0)) * rate_ / 1000;
        if (pos_ < on) {
          const double amp = t.volume > 0 ? t.volume : kDefaultAmplitude;
          double s = 0.0;
          // Two frequencies get half the amplitude each, so their sum peaks at amp just as a
          // single one does.
          if (t.freq1 > 0 && t.freq2 > 0)
            s = 0.5 * amp * (std::sin(phase1_) + std::sin(phase2_));
          else if (t.freq1 > 0 || t.freq2 > 0)
            s = amp * std::sin(t.freq1 > 0 ? phase1_ : phase2_);
          v = media::saturate(static_cast<int32_t>(std::lrint(s)));
          // The phase advances by one sample's share of a cycle: 1000 Hz at 8000 Hz adds a quarter
          // of pi, so 8 samples make a cycle. Wrapping it at two pi keeps the precision over long
          // tones.
          phase1_ = std::fmod(phase1_ + 2.0 * M_PI * t.freq1 / rate_, 2.0 * M_PI);
          phase2_ = std::fmod(phase2_ + 2.0 * M_PI * t.freq2 / rate_, 2.0 * M_PI);
        }
        // The position is advanced before the test, so a tone with neither on nor off time still
        // uses up one silent sample. A looped list of such tones therefore moves on with the
        // output and cannot spin.
        if (++pos_ >= on + off) {
          pos_ = 0;
          phase1_ = phase2_ = 0.0;
          // Without loop the index stays at count, which leaves the rest of this frame silent and
          // makes the next call return false.
          if (++index_ >= cur_.count && cur_.loop) index_ = 0;
        }
      }
      for (unsigned c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
    }
    return true;
  }
  void putFrame(const int16_t*, size_t) override {}

  struct List {
    ToneDesc tones[kMaxTones];
    size_t count = 0;
    bool loop = false;
  };
  const unsigned rate_, channels_;
  common::Mutex mutex_;  // leaf; the clock only try-locks it
  List pending_ GUARDED_BY(mutex_);
  bool hasPending_ GUARDED_BY(mutex_) = false;
  // Written by both the API and the clock thread, and read by isBusy() without the mutex.
  std::atomic<bool> busy_{false};
  // Clock-thread state.
  List cur_;
  size_t index_ = 0;
  // Counts samples per channel since the start of the current tone, through its on time and the
  // pause after it.
  uint64_t pos_ = 0;
  double phase1_ = 0.0, phase2_ = 0.0;
};

ToneGenerator::ToneGenerator() = default;

// Neither a tone nor a player needs anything from its port once it is gone:
// the bridge drops the port when the clock has let go of it, and the caller
// (an answer waiting for the ring to stop) does not wait for the clock.
ToneGenerator::~ToneGenerator() {
  // Passing the shared impl_ along lets it outlive this object until the clock is done with it.
  if (port_)
    if (auto core = port_->core.lock()) core->releasePort(*this, impl_);
}

void ToneGenerator::createToneGenerator(unsigned clockRate, unsigned channelCount) {
  const char* op = "ToneGenerator::createToneGenerator()";
  if (impl_) throw Error(kEInvalidOp, op, "EINVALIDOP: already created");
  if (clockRate < 8000 || clockRate > 192000 || channelCount < 1 || channelCount > 8)
    throw Error(kEInval, op, "EINVAL: bad clock rate or channel count");
  auto core = currentCore(op);
  auto impl = std::make_shared<Impl>(clockRate, channelCount);
  // The port is added in the generator's own format, which need not be the bridge's.
  core->addPort(*this, impl.get(), {clockRate, channelCount}, "tonegen");
  // Stored only after addPort() has succeeded: if that throws, impl_ stays empty and the creation
  // can be tried again.
  impl_ = std::move(impl);
}

void ToneGenerator::play(const ToneDescVector& tones, bool loop) {
  if (!impl_) throw Error(kEInvalidOp, "ToneGenerator::play()", "EINVALIDOP: not created");
  // Too long a list has to be refused here, because setTones() would silently cut it at 32 tones.
  if (tones.empty() || tones.size() > Impl::kMaxTones)
    throw Error(kEInval, "ToneGenerator::play()", "EINVAL: 1 to 32 tones");
  impl_->setTones(tones, loop);
}

void ToneGenerator::stop() {
  if (!impl_) throw Error(kEInvalidOp, "ToneGenerator::stop()", "EINVALIDOP: not created");
  // The empty list takes effect when the clock next picks it up, so a frame already being made is
  // still completed.
  impl_->setTones({}, false);
}

bool ToneGenerator::isBusy() const { return impl_ && impl_->busy_.load(); }

// ---- AudioMediaPlayer ----------------------------------------------------

struct AudioMediaPlayer::Impl : public media::BridgePort {
  Impl(media::WavData w, bool loop) : wav(std::move(w)), loop_(loop) {}
  bool getFrame(int16_t* out, size_t samples) override {
    // The test for an empty file also protects the loop below: with looping on and no samples, it
    // would copy nothing and never end.
    if (wav.samples.empty() || done_) return false;
    size_t filled = 0;
    while (filled < samples) {
      if (pos_ >= wav.samples.size()) {
        // The last frame is filled up with silence and still counts as audio; the next call
        // returns false. With 400 samples and frames of 160, the third frame has 80 samples and 80
        // zeros. A file that ends exactly on a frame boundary is followed by one whole frame of
        // silence.
        if (!loop_) {
          done_ = true;
          std::memset(out + filled, 0, (samples - filled) * sizeof(int16_t));
          return true;
        }
        // Starts over within the same frame, so the loop has no gap; a file shorter than a frame
        // may wrap several times in one call.
        pos_ = 0;
      }
      const size_t take = std::min(samples - filled, wav.samples.size() - pos_);
      std::memcpy(out + filled, wav.samples.data() + pos_, take * sizeof(int16_t));
      filled += take;
      pos_ += take;
    }
    return true;
  }
  void putFrame(const int16_t*, size_t) override {}

  media::WavData wav;
  const bool loop_;
  // In samples over all channels, not in time steps, as it indexes the interleaved data directly.
  size_t pos_ = 0;
  bool done_ = false;
};

AudioMediaPlayer::AudioMediaPlayer() = default;

AudioMediaPlayer::~AudioMediaPlayer() {
  if (port_)
    if (auto core = port_->core.lock()) core->releasePort(*this, impl_);
}

void AudioMediaPlayer::createPlayer(const std::string& fileName, unsigned options) {
  const char* op = "AudioMediaPlayer::createPlayer()";
  if (impl_) throw Error(kEInvalidOp, op, "EINVALIDOP: already created");
  if (fileName.empty()) throw Error(kEInval, op, "EINVAL: empty file name");
  auto core = currentCore(op);
  // The file is read on the caller's thread, so that getFrame() only copies from memory. Playing
  // repeats unless kNoLoop is set.
  auto impl = std::make_shared<Impl>(media::readWav(fileName, op), (options & kNoLoop) == 0);
  core->addPort(*this, impl.get(), {impl->wav.rate, impl->wav.channels}, fileName);
  impl_ = std::move(impl);
}

// ---- AudioMediaRecorder --------------------------------------------------

struct AudioMediaRecorder::Impl : public media::BridgePort {
  Impl(const std::string& path, unsigned rate, unsigned ch, size_t spf) : writer(path, rate, ch, spf * 5) {}
  // A recorder is only a sink and never has audio to give.
  bool getFrame(int16_t*, size_t) override { return false; }
  void putFrame(const int16_t* in, size_t samples) override { writer.write(in, samples); }
  bool needsClock() const override { return true; }
  media::WavWriter writer;
};

AudioMediaRecorder::AudioMediaRecorder() = default;

AudioMediaRecorder::~AudioMediaRecorder() {
  // removePort(), not releasePort() as for the player: the clock must have made its last
  // putFrame() call before the writer is destroyed.
  if (port_)
    if (auto core = port_->core.lock()) core->removePort(*this);
  // impl_ (and with it the file) goes after the bridge has let go of it.
}

void AudioMediaRecorder::createRecorder(const std::string& fileName, unsigned encType, long maxSize,
                                        unsigned options) {
  const char* op = "AudioMediaRecorder::createRecorder()";
  if (impl_) throw Error(kEInvalidOp, op, "EINVALIDOP: already created");
  if (fileName.empty() || encType != 0 || maxSize != 0 || options != 0)
    throw Error(kEInval, op, "EINVAL: file name required; encoding, size limit and options must be 0");
  auto core = currentCore(op);
  // The recording takes the bridge's own rate and channels, so the frames reach the writer in the
  // format of the file.
  const auto fmt = core->bridge().format();
  auto impl = std::make_shared<Impl>(fileName, fmt.clockRate, fmt.channels, core->bridge().samplesPerFrame());
  core->addPort(*this, impl.get(), fmt, fileName);
  impl_ = std::move(impl);
}

// ---- AudDevManager -------------------------------------------------------

AudDevManager::AudDevManager(std::shared_ptr<media::DeviceController> controller)
    : controller_(std::move(controller)) {}
AudDevManager::~AudDevManager() = default;

void AudDevManager::refreshDevs() { controller_->refreshDevs(); }
unsigned AudDevManager::getDevCount() const { return static_cast<unsigned>(controller_->devices().size()); }

AudioDevInfo AudDevManager::getDevInfo(int id) const {
  // Works on its own copy of the list, so the range check and the access see the same devices. An
  // id is a position in this list and may mean another device after a refresh.
  auto list = controller_->devices();
  if (id < 0 || id >= static_cast<int>(list.size()))
    throw Error(kEInval, "AudDevManager::getDevInfo()", "EINVAL: invalid audio device id " + std::to_string(id));
  return list[id];
}

AudioDevInfoVector2 AudDevManager::enumDev2() const { return controller_->devices(); }
int AudDevManager::getCaptureDev() const { return controller_->captureDev(); }
int AudDevManager::getPlaybackDev() const { return controller_->playbackDev(); }
void AudDevManager::setCaptureDev(int captureDev) { controller_->setCaptureDev(captureDev); }
void AudDevManager::setPlaybackDev(int playbackDev) { controller_->setPlaybackDev(playbackDev); }
void AudDevManager::setNullDev() { controller_->setNullDev(); }
bool AudDevManager::isNullDev() const { return controller_->isNullDev(); }
bool AudDevManager::sndIsActive() const { return controller_->isOpen(); }
// Capture and playback share one media object: as a source it is the microphone, as a sink the
// speaker.
AudioMedia& AudDevManager::getCaptureDevMedia() { return controller_->deviceMedia(); }
AudioMedia& AudDevManager::getPlaybackDevMedia() { return controller_->deviceMedia(); }
// The first argument picks the direction in the controller: true is input, false output.
void AudDevManager::setInputVolume(unsigned volume, bool keep) { controller_->setVolume(true, volume, keep); }
void AudDevManager::setOutputVolume(unsigned volume, bool keep) { controller_->setVolume(false, volume, keep); }
unsigned AudDevManager::getInputVolume() const { return controller_->volume(true); }
unsigned AudDevManager::getOutputVolume() const { return controller_->volume(false); }

// ---- AudDevWatch ---------------------------------------------------------

AudDevWatch::AudDevWatch() {
  try {
    impl_ = std::make_unique<media::SoundWatch>();
  } catch (const std::system_error& e) {
    // Translated so that callers have to handle only the library's own Error type.
    throw Error(kENotSup, "AudDevWatch()", statusName(kENotSup) + ": cannot watch the sound devices (" + e.what() + ")");
  }
}
// Defaulted here and not in the header, because destroying impl_ needs the complete SoundWatch
// type.
AudDevWatch::~AudDevWatch() = default;
bool AudDevWatch::wait(int timeoutMs) { return impl_->wait(timeoutMs); }
void AudDevWatch::wake() { impl_->wake(); }

}  // namespace sipstack
