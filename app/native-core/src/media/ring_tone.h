// The incoming-call ring: a validated custom WAV file, or the built-in
// 440+480 Hz tone (2 s on, 4 s off), played into the playback device.
//
// Threads: the ring has no lock of its own. Its callers serialise start and
// stop: the call handling holds the engine's call-channel lock, and the
// engine stop runs after incoming calls are refused.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/sip_config.h"
#include "sipstack/media.h"

namespace media {

// Whether path names a WAV file the ring may play; otherwise false and the
// reason of the first failed check. Never throws.
bool validateCustomRingWav(const std::string& path, std::string& reason);

// Percent (clamped to 0..100) as a signal level 0.0..1.0.
float volumePercentToLevel(int percent);

class RingTone {
 public:
  // playbackMedia gives the bridge port the ring is sent to (the sound
  // device's playback port in the engine); it may throw sipstack::Error.
  explicit RingTone(std::function<sipstack::AudioMedia&()> playbackMedia);
  ~RingTone();
  RingTone(const RingTone&) = delete;
  RingTone& operator=(const RingTone&) = delete;

  // Starts the ring with the ring settings of config; does nothing while a
  // ring plays or when the ring is disabled. Logs its own failures.
  void startRingTone(const common::SipConfig& config);
  // Stops a playing ring; nothing otherwise. Never fails.
  void stopRingTone();
  bool ringActive() const { return ringActive_; }

 private:
  bool startBuiltin(const common::SipConfig& config);

  std::function<sipstack::AudioMedia&()> playbackMedia_;
  std::unique_ptr<sipstack::ToneGenerator> ringToneGenerator_;
  std::unique_ptr<sipstack::AudioMediaPlayer> ringPlayer_;
  bool ringActive_ = false;
};

}  // namespace media
