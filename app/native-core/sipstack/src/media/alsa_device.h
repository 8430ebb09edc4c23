// ALSA backend: device listing, one open capture+playback pair, volume.
//
// Threads: AlsaDeviceList (under its owner's lock), AlsaStream's constructor
// and the volume functions run on API threads; readFrame()/writeFrame() on
// the media clock thread; the destructor on whichever thread retires the
// stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/audio_device.h"

typedef struct _snd_pcm snd_pcm_t;

namespace sipstack::media {

class EchoCanceller;

// The PCMs that snd_device_name_hint offers, without pure routing aliases,
// each with the directions it opens in: a PCM is opened for capture and for
// playback, and a direction that does not open has no channels. One that is
// busy (in use, also by us) keeps what the previous probe found, or counts
// as one channel.
//
// Probing opens every PCM, so refresh() probes again only when the sound
// device nodes (/dev/snd) or the ALSA configuration files have changed since
// the last probe; otherwise it costs a few stat calls. ALSA's own messages
// during a probe are logged only when the probe's result differs from the
// previous one (the first probe counts as a change).
//
// Not thread-safe: the owner serialises the calls.
class AlsaDeviceList {
 public:
  explicit AlsaDeviceList(unsigned defaultRate) : defaultRate_(defaultRate) {}
  // Returns true when the list was probed again.
  bool refresh();
  const std::vector<AudioDevInfo>& devices() const { return devices_; }

 private:
  unsigned defaultRate_;
  bool probed_ = false;
  std::string stamp_;  // what the nodes and configuration files looked like at the last probe
  std::vector<AudioDevInfo> devices_;
};

// What the device list depends on besides the nodes inside /dev/snd: the
// node folder, ALSA's configuration files and folders (after the
// environment: ALSA_CONFIG_PATH, ALSA_CONFIG_DIR, HOME, XDG_CONFIG_HOME) and
// the sockets of a sound server (XDG_RUNTIME_DIR). Any thread.
std::vector<std::string> soundStatePaths();

// For tests: the number of probes run in this process so far.
uint64_t alsaProbeCount();

struct AlsaOpenParams {
  std::string captureName;   // empty: no capture
  std::string playbackName;  // empty: no playback
  unsigned rate = 16000;
  unsigned channels = 1;
  unsigned ptimeMs = 20;
  unsigned recLatencyMs = 100;
  unsigned playLatencyMs = 140;
};

class AlsaStream {
 public:
  // Throws Error 450001 when a PCM cannot be opened or configured.
  explicit AlsaStream(const AlsaOpenParams& params);
  ~AlsaStream();
  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;

  const AlsaOpenParams& params() const { return params_; }
  size_t frameSamples() const { return frameSamples_; }
  // Waits up to two frame times for a captured frame; pads what is missing
  // with silence. Returns false when nothing was captured.
  bool readFrame(int16_t* out);
  // Queues one frame for playback; a full buffer drops it.
  void writeFrame(const int16_t* in);

 private:
  AlsaOpenParams params_;
  size_t frameSamples_;
  snd_pcm_t* capture_ = nullptr;
  snd_pcm_t* playback_ = nullptr;
};

// Sets the volume (0-100 %) of the mixer behind an ALSA PCM name. Throws
// Error ENOTSUP when there is no such control.
void setAlsaVolume(const std::string& pcmName, bool input, unsigned percent);

}  // namespace sipstack::media
