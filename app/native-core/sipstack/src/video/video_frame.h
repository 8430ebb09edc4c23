// Video pictures inside the stack and the two roles that move them.
//
// An I420Frame is one picture, tightly packed: the Y plane (width x height),
// then the U and V planes of (width+1)/2 x (height+1)/2 each, rows without
// gaps. Odd sizes round the chroma planes up, everywhere.
//
// A CaptureSource (a camera, the colour-bar source) pushes frames into a
// FrameSink (a call's video stream, a render device). Sinks are called on the
// source's own thread and must not block it for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sipstack::video {

struct I420Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestampUs = 0;  // capture time, monotonic clock
  std::vector<uint8_t> data;

  static uint32_t chromaWidth(uint32_t w) { return (w + 1) / 2; }
  static uint32_t chromaHeight(uint32_t h) { return (h + 1) / 2; }
  static size_t sizeFor(uint32_t w, uint32_t h) {
    return size_t{w} * h + 2 * size_t{chromaWidth(w)} * chromaHeight(h);
  }

  // Sizes the buffer for w x h (contents unspecified).
  void resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    data.resize(sizeFor(w, h));
  }
  bool valid() const { return width > 0 && height > 0 && data.size() >= sizeFor(width, height); }

  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + size_t{width} * height; }
  uint8_t* v() { return u() + size_t{chromaWidth(width)} * chromaHeight(height); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + size_t{width} * height; }
  const uint8_t* v() const { return u() + size_t{chromaWidth(width)} * chromaHeight(height); }
  int strideY() const { return static_cast<int>(width); }
  int strideUV() const { return static_cast<int>(chromaWidth(width)); }
};

// Receives pictures. Called on the producer's thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void onFrame(const I420Frame& frame) = 0;
};

// The eight vertical bars of the test pattern (75 % bars, BT.601 limited
// range): white, yellow, cyan, green, magenta, red, blue, black.
struct BarColour {
  uint8_t y, u, v;
};
inline constexpr BarColour kColourBars[8] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};

// Paints the bars into a w x h frame (resizing it). Bar i spans the columns
// x with x*8/w == i.
void fillColourBars(I420Frame& frame, uint32_t w, uint32_t h);

// How closely a (decoded, maybe lossy) frame shows the bars: the largest
// difference of any bar's mean Y, U or V from the pattern, measured in the
// middle half of each bar's columns and rows. Returns 255 for an invalid or
// too small frame (under 16 x 16).
int colourBarsError(const I420Frame& frame);

}  // namespace sipstack::video
