// Echo cancellers for the sound device: the played frame is the reference
// for the next captured one. Created on an API thread; used on the media
// clock thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace sipstack::media {

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // The frame just sent to the speaker.
  virtual void playback(const int16_t* frame) = 0;
  // Removes the echo from a captured frame in place.
  virtual void capture(int16_t* frame) = 0;
};

// nullptr when the algorithm cannot run with these settings. samplesPerFrame
// counts all channels.
std::unique_ptr<EchoCanceller> createEchoCanceller(unsigned algorithm, unsigned clockRate, unsigned channels,
                                                   unsigned samplesPerFrame, unsigned tailMs);

}  // namespace sipstack::media
