// ALSA backend: device listing, one open capture+playback pair, volume.
//
// Threads: listAlsaDevices(), AlsaStream's constructor and the volume
// functions run on API threads; readFrame()/writeFrame() on the media clock
// thread; the destructor on whichever thread retires the stream.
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

// PCM devices that snd_device_name_hint offers, without pure routing aliases.
std::vector<AudioDevInfo> listAlsaDevices(unsigned defaultRate);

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
