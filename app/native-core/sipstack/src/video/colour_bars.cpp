// The colour-bar test pattern and its recogniser.
#include "video/video_frame.h"

#include <algorithm>
#include <cstdlib>

namespace sipstack::video {

void fillColourBars(I420Frame& frame, uint32_t w, uint32_t h) {
  frame.resize(w, h);
  const uint32_t cw = I420Frame::chromaWidth(w);
  const uint32_t ch = I420Frame::chromaHeight(h);
  for (uint32_t x = 0; x < w; ++x) {
    const BarColour& c = kColourBars[std::min<uint32_t>(7, x * 8 / w)];
    for (uint32_t row = 0; row < h; ++row) frame.y()[size_t{row} * w + x] = c.y;
  }
  for (uint32_t x = 0; x < cw; ++x) {
    // A chroma sample covers luma columns 2x and 2x+1; take the bar of 2x.
    const BarColour& c = kColourBars[std::min<uint32_t>(7, (2 * x) * 8 / w)];
    for (uint32_t row = 0; row < ch; ++row) {
      frame.u()[size_t{row} * cw + x] = c.u;
      frame.v()[size_t{row} * cw + x] = c.v;
    }
  }
}

namespace {

int planeMean(const uint8_t* plane, uint32_t stride, uint32_t x0, uint32_t x1, uint32_t y0,
              uint32_t y1) {
  uint64_t sum = 0;
  uint64_t n = 0;
  for (uint32_t row = y0; row < y1; ++row)
    for (uint32_t x = x0; x < x1; ++x) {
      sum += plane[size_t{row} * stride + x];
      ++n;
    }
  return n ? static_cast<int>(sum / n) : 0;
}

}  // namespace

int colourBarsError(const I420Frame& frame) {
  if (!frame.valid() || frame.width < 16 || frame.height < 16) return 255;
  const uint32_t w = frame.width;
  const uint32_t h = frame.height;
  const uint32_t cw = I420Frame::chromaWidth(w);
  const uint32_t ch = I420Frame::chromaHeight(h);
  int worst = 0;
  for (uint32_t bar = 0; bar < 8; ++bar) {
    // Column x belongs to bar x*8/w: bar i starts at ceil(i*w/8).
    const uint32_t bx0 = (bar * w + 7) / 8;
    const uint32_t bx1 = ((bar + 1) * w + 7) / 8;
    const uint32_t qx = (bx1 - bx0) / 4;
    const BarColour& c = kColourBars[bar];
    const int y = planeMean(frame.y(), w, bx0 + qx, bx1 - qx, h / 4, h - h / 4);
    worst = std::max(worst, std::abs(y - c.y));
    // Chroma columns whose luma column 2x lies in the measured span.
    const uint32_t cx0 = (bx0 + qx + 1) / 2;
    const uint32_t cx1 = std::min(cw, (bx1 - qx + 1) / 2);
    if (cx1 <= cx0) continue;  // bar narrower than a chroma sample
    const int u = planeMean(frame.u(), cw, cx0, cx1, ch / 4, ch - ch / 4);
    const int v = planeMean(frame.v(), cw, cx0, cx1, ch / 4, ch - ch / 4);
    worst = std::max({worst, std::abs(u - c.u), std::abs(v - c.v)});
  }
  return worst;
}

}  // namespace sipstack::video
