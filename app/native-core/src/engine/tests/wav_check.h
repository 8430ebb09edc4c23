// Reads a 16-bit PCM WAV file for the call-audio tests and checks that its
// header describes the file as it is on disk (sizes in the RIFF and data
// chunks). A file read while it is still being written is checked as the
// writer keeps it: the samples go first and the sizes after them, so the
// header may lag the last write but never claims bytes that are not there.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace engine_test {

struct WavCheck {
  bool valid = false;
  std::string problem;  // why not valid
  unsigned rate = 0;
  unsigned channels = 0;
  std::vector<int16_t> samples;
};

// strict false: for files of other programs that fix their header only at
// the end; the samples are whatever follows the data chunk's header.
// live: a file of ours still being written (see above); the samples are those
// the header vouches for.
inline WavCheck checkWav(const std::string& path, bool strict = true, bool live = false) {
  WavCheck w;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    w.problem = "no RIFF/WAVE header (" + std::to_string(b.size()) + " bytes)";
    return w;
  }
  if (strict && (live ? u32(4) > b.size() - 8 : u32(4) != b.size() - 8)) {
    w.problem = "RIFF size " + std::to_string(u32(4)) + " for a file of " + std::to_string(b.size()) + " bytes";
    return w;
  }
  bool fmt = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t size = u32(pos + 4);
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      if (u16(pos + 8) != 1 || u16(pos + 22) != 16) {
        w.problem = "not 16-bit PCM";
        return w;
      }
      w.channels = u16(pos + 10);
      w.rate = u32(pos + 12);
      fmt = true;
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      if (!fmt) {
        w.problem = "data before fmt";
        return w;
      }
      if (!strict) size = static_cast<uint32_t>(b.size() - pos - 8);
      if (live ? pos + 8 + size > b.size() : pos + 8 + size != b.size()) {
        w.problem = "data size " + std::to_string(size) + " but " + std::to_string(b.size() - pos - 8) +
                    " bytes follow";
        return w;
      }
      w.samples.resize(size / 2);
      if (!w.samples.empty()) std::memcpy(w.samples.data(), b.data() + pos + 8, w.samples.size() * 2);
      w.valid = true;
      return w;
    }
    pos += 8 + size + (size & 1);
  }
  w.problem = "no data chunk";
  return w;
}

// The last `n` samples (all when fewer).
inline std::vector<int16_t> lastSamples(const std::vector<int16_t>& s, size_t n) {
  return std::vector<int16_t>(s.size() > n ? s.end() - static_cast<std::ptrdiff_t>(n) : s.begin(), s.end());
}

}  // namespace engine_test
