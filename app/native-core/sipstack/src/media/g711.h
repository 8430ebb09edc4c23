// G.711 mu-law and A-law sample conversion (ITU-T G.711, segment form).
#pragma once

#include <cstdint>

namespace sipstack::media {

// The bias puts the top bit at position 7 or higher, so the search always finds a segment; the
// clip keeps the sum within 32767. Example: 1000 becomes 1132, exponent 3, mantissa 1, byte 0xCE.
inline uint8_t linearToUlaw(int16_t pcm) {
  constexpr int kBias = 0x84, kClip = 32635;
  int sample = pcm;
  const int sign = (sample >> 8) & 0x80;
  if (sign) sample = -sample;
  if (sample > kClip) sample = kClip;
  sample += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (sample >> (exponent + 3)) & 0x0f;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// Rebuilds the middle of the step, then removes the bias: 0xCE gives 1120 - 132 = 988.
inline int16_t ulawToLinear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  const int sign = u & 0x80, exponent = (u >> 4) & 0x07, mantissa = u & 0x0f;
  int sample = ((mantissa << 3) + 0x84) << exponent;
  sample -= 0x84;
  return static_cast<int16_t>(sign ? -sample : sample);
}

// Example: 1000 shifts to 125, segment 2, low bits 15, so 0x2F ^ 0xD5 = 0xFA.
inline uint8_t linearToAlaw(int16_t pcm) {
  int sample = pcm;
  int mask;
  if (sample >= 0) {
    mask = 0xd5;
  } else {
    mask = 0x55;
    // Maps -1 to 0 and -32768 to 32767, so no negative input overflows.
    sample = -sample - 1;
  }
  if (sample > 32767) sample = 32767;
  sample >>= 3;  // 13-bit magnitude
  int seg = 0;
  for (int v = sample >> 5; v > 0 && seg < 8; v >>= 1) ++seg;
  uint8_t aval;
  if (seg >= 8) {
    aval = 0x7f;
  } else {
    aval = static_cast<uint8_t>(seg << 4);
    aval |= static_cast<uint8_t>(seg < 2 ? (sample >> 1) & 0x0f : (sample >> seg) & 0x0f);
  }
  return static_cast<uint8_t>(aval ^ mask);
}

// Here a set sign bit means positive: 0xFA gives (240 + 264) << 1 = 1008.
inline int16_t alawToLinear(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0f) << 4;
  const int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

}  // namespace sipstack::media
