// Helpers for checking audio by content.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sipstack::testing {

// Relative power of `freq` in the samples (Goertzel), normalised so that a
// full-scale sine gives about 0.25 and silence 0.
inline double goertzel(const int16_t* s, size_t n, double freq, double rate) {
  if (n == 0) return 0.0;
  const double k = 2.0 * std::cos(2.0 * M_PI * freq / rate);
  double q1 = 0.0, q2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double q0 = k * q1 - q2 + s[i] / 32768.0;
    q2 = q1;
    q1 = q0;
  }
  const double power = q1 * q1 + q2 * q2 - k * q1 * q2;
  return power / (static_cast<double>(n) * n);
}
inline double goertzel(const std::vector<int16_t>& s, double freq, double rate) {
  return goertzel(s.data(), s.size(), freq, rate);
}

// True when `freq` clearly dominates the other probe frequencies.
inline bool dominantTone(const std::vector<int16_t>& s, double freq, double rate, double minPower = 0.001) {
  const double p = goertzel(s, freq, rate);
  if (p < minPower) return false;
  for (double other : {freq * 0.5, freq * 1.5, freq * 2.3, 697.0, 1633.0}) {
    if (std::fabs(other - freq) < 30.0 || other >= rate / 2) continue;
    if (goertzel(s, other, rate) * 10.0 > p) return false;
  }
  return true;
}

inline std::vector<int16_t> sine(double freq, double rate, size_t n, double amp = 10000.0, size_t channels = 1) {
  std::vector<int16_t> out(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<int16_t>(std::lrint(amp * std::sin(2.0 * M_PI * freq * i / rate)));
  return out;
}

inline double meanAbs(const std::vector<int16_t>& s) {
  if (s.empty()) return 0.0;
  double sum = 0;
  for (int16_t v : s) sum += std::abs(static_cast<int>(v));
  return sum / s.size();
}

// Real-time media checks count time in media, not on the wall clock: a loaded
// machine or a sanitizer build gets the audio there later, not differently.

// Samples in a 16-bit mono recording of the stack that is being written: its
// data follows a 44-byte header and grows frame by frame.
inline size_t recordedSamples(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec || size < 44 ? 0 : static_cast<size_t>((size - 44) / 2);
}

// The last `n` samples of such a recording while it is written (fewer while
// it holds fewer).
inline std::vector<int16_t> recordedTail(const std::string& path, size_t n) {
  const size_t have = recordedSamples(path);
  const size_t take = std::min(n, have);
  std::vector<int16_t> out(take);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(44 + 2 * (have - take)));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(2 * take));
  out.resize(static_cast<size_t>(in.gcount()) / 2);
  return out;
}

// Waits until the recording holds `seconds` of audio at `rate` beyond `from`
// samples (bounded at 30 s).
inline ::testing::AssertionResult recordedAtLeast(const std::string& path, unsigned rate, double seconds,
                                                  size_t from = 0) {
  const size_t want = from + static_cast<size_t>(rate * seconds);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recordedSamples(path) < want) {
    if (std::chrono::steady_clock::now() > end)
      return ::testing::AssertionFailure() << path << ": " << recordedSamples(path) << " of " << want << " samples";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

// Waits (bounded) until done() holds.
template <typename F>
bool eventually(F done, int timeoutMs = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace sipstack::testing
