/*
 * Converts interleaved 16-bit audio between sample rates and channel counts, and queues samples in
 * a fixed-size buffer. FormatConverter runs up to three steps, reducing channels, resampling, then
 * adding channels, so the resampler handles the smaller channel count. Its scratch buffers and
 * resampler state are made in the constructor and reused by process().
 */
#include "media/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sipstack::media {

size_t SampleFifo::push(const int16_t* in, size_t n) {
  // When full, the tail of the input is refused: with room for 960 samples and 800 held, pushing
  // 320 takes the first 160.
  n = std::min(n, space());
  std::memcpy(buf_.data() + size_, in, n * sizeof(int16_t));
  size_ += n;
  return n;
}

void SampleFifo::pushSilence(size_t n) {
  n = std::min(n, space());
  std::memset(buf_.data() + size_, 0, n * sizeof(int16_t));
  size_ += n;
}

size_t SampleFifo::pop(int16_t* out, size_t n) {
  n = std::min(n, size_);
  // A null out discards the samples instead of copying them.
  if (out) std::memcpy(out, buf_.data(), n * sizeof(int16_t));
  // Moves the rest to the front, so the oldest sample is always at index 0 and push() can append
  // at size_. The ranges may overlap, hence memmove.
  std::memmove(buf_.data(), buf_.data() + n, (size_ - n) * sizeof(int16_t));
  size_ -= n;
  return n;
}

void convertChannels(const int16_t* in, unsigned inCh, int16_t* out, unsigned outCh, size_t frames) {
  if (inCh == outCh) {
    if (in != out) std::memmove(out, in, frames * inCh * sizeof(int16_t));
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* src = in + f * inCh;
    int16_t* dst = out + f * outCh;
    if (outCh < inCh) {
      if (outCh == 1) {
        // Summed in 32 bits because two samples of 30000 make 60000, beyond int16_t; the average,
        // 30000, fits again.
        int32_t sum = 0;
        for (unsigned c = 0; c < inCh; ++c) sum += src[c];
        dst[0] = static_cast<int16_t>(sum / static_cast<int32_t>(inCh));
      } else {
        for (unsigned c = 0; c < outCh; ++c) dst[c] = src[c];
      }
    } else {
      // Going from 2 to 4 channels reads source channels 0, 1, 1, 1.
      for (unsigned c = 0; c < outCh; ++c) dst[c] = src[inCh == 1 ? 0 : std::min(c, inCh - 1)];
    }
  }
}

FormatConverter::FormatConverter(PortFormat from, PortFormat to, unsigned quality, size_t maxInFrames)
    : from_(from), to_(to), midChannels_(std::min(from.channels, to.channels)) {
  // For 160 frames from 8000 to 16000 Hz this gives 320 + 16 = 336 frames.
  const size_t maxOut = maxInFrames * to.clockRate / from.clockRate + 16;
  mid_.resize(std::max(maxInFrames, maxOut) * std::max(from.channels, to.channels) + 64);
  mid2_.resize(mid_.size());
  if (from.clockRate != to.clockRate) {
    int err = 0;
    rs_ = speex_resampler_init(midChannels_, from.clockRate, to.clockRate,
                               static_cast<int>(std::min(quality, 10u)), &err);
    if (!rs_) throw std::runtime_error("speex_resampler_init failed");
    // Skips the filter's leading zeros, so it has to come before the first samples are processed.
    speex_resampler_skip_zeros(rs_);
  }
}

FormatConverter::~FormatConverter() {
  if (rs_) speex_resampler_destroy(rs_);
}

size_t FormatConverter::process(const int16_t* in, size_t inFrames, int16_t* out, size_t outCapacityFrames) {
  // Step 1: to the middle channel count.
  const int16_t* midIn = in;
  if (from_.channels != midChannels_) {
    convertChannels(in, from_.channels, mid_.data(), midChannels_, inFrames);
    midIn = mid_.data();
  }
  // Step 2: rate.
  const int16_t* midOut = midIn;
  size_t frames = inFrames;
  if (rs_) {
    spx_uint32_t inLen = static_cast<spx_uint32_t>(inFrames);
    // Both lengths count samples per channel, and the call overwrites them with what it consumed
    // and wrote.
    spx_uint32_t outLen = static_cast<spx_uint32_t>(mid2_.size() / midChannels_);
    speex_resampler_process_interleaved_int(rs_, midIn, &inLen, mid2_.data(), &outLen);
    midOut = mid2_.data();
    frames = outLen;
  }
  frames = std::min(frames, outCapacityFrames);
  // Step 3: to the output channel count.
  convertChannels(midOut, midChannels_, out, to_.channels, frames);
  return frames;
}

}  // namespace sipstack::media
