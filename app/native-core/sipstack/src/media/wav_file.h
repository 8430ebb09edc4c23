// WAV reading (16-bit PCM, also in WAVE_FORMAT_EXTENSIBLE) and writing with a
// header that stays valid while the file grows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sipstack::media {

struct WavData {
  unsigned rate = 0;
  unsigned channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Throws Error: EINVAL when the file cannot be read or is no WAV file,
// ENOTSUP for sample formats other than 16-bit PCM.
WavData readWav(const std::string& path, const char* op);

// Writes 16-bit PCM. Not thread-safe; one thread at a time.
class WavWriter {
 public:
  // Throws Error EINVAL when the file cannot be created.
  WavWriter(const std::string& path, unsigned rate, unsigned channels, size_t bufferSamples);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Buffers samples; full buffers go to the file together with a header
  // update. No allocation.
  void write(const int16_t* samples, size_t n);
  // Writes what is buffered and the header.
  void flush();
  uint64_t dataBytes() const { return written_; }

 private:
  int fd_ = -1;
  std::vector<int16_t> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;
};

}  // namespace sipstack::media
