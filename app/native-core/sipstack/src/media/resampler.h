// Sample-rate and channel conversion between a port's format and the bridge's,
// with speexdsp's resampler. Built on an API thread; used on the media clock
// thread only (no allocation after construction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace sipstack::media {

struct PortFormat {
  unsigned clockRate = 16000;
  unsigned channels = 1;
  bool operator==(const PortFormat&) const = default;
};

// A small first-in first-out buffer of interleaved samples with fixed capacity.
class SampleFifo {
 public:
  explicit SampleFifo(size_t capacity = 0) : buf_(capacity) {}
  size_t size() const { return size_; }
  size_t space() const { return buf_.size() - size_; }
  // Appends up to n samples; returns how many were taken.
  size_t push(const int16_t* in, size_t n);
  // Appends n zero samples (as many as fit).
  void pushSilence(size_t n);
  // Removes up to n samples into out; returns how many.
  size_t pop(int16_t* out, size_t n);
  void clear() { size_ = 0; }

 private:
  std::vector<int16_t> buf_;
  size_t size_ = 0;
};

// Converts interleaved frames between two rates and channel counts. The
// channel change happens at the lower of the two channel counts' side
// (down-mix before resampling, up-mix after).
class FormatConverter {
 public:
  FormatConverter(PortFormat from, PortFormat to, unsigned quality, size_t maxInFrames);
  ~FormatConverter();
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  // Converts inFrames frames; writes at most outCapacityFrames frames and
  // returns how many were written.
  size_t process(const int16_t* in, size_t inFrames, int16_t* out, size_t outCapacityFrames);
  const PortFormat& from() const { return from_; }
  const PortFormat& to() const { return to_; }

 private:
  PortFormat from_, to_;
  unsigned midChannels_;
  SpeexResamplerState_* rs_ = nullptr;
  std::vector<int16_t> mid_;
  std::vector<int16_t> mid2_;
};

// Changes the channel count of interleaved frames: down-mix averages,
// up-mix repeats (mono to all) or pads with the last channel.
void convertChannels(const int16_t* in, unsigned inCh, int16_t* out, unsigned outCh, size_t frames);

inline int16_t saturate(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace sipstack::media
