// The test pattern every video test recognises after a lossy round trip.
#include <gtest/gtest.h>

#include "video/video_frame.h"

namespace sipstack::video {
namespace {

// The chroma planes round up at odd sizes: 17x17 has 289 luma bytes and two 9x9 planes, 451 bytes
// in all.
TEST(ColourBars, PatternIsRecognisedAtEvenAndOddSizes) {
  for (auto [w, h] : {std::pair{640u, 480u}, {1280u, 720u}, {17u, 17u}, {33u, 21u}}) {
    I420Frame frame;
    fillColourBars(frame, w, h);
    ASSERT_EQ(frame.data.size(), size_t{w} * h + 2 * size_t{(w + 1) / 2} * ((h + 1) / 2));
    EXPECT_EQ(colourBarsError(frame), 0) << w << "x" << h;
  }
}

TEST(ColourBars, OtherPicturesAreNot) {
  I420Frame grey;
  grey.resize(64, 48);
  std::fill(grey.data.begin(), grey.data.end(), 128);
  EXPECT_GT(colourBarsError(grey), 40);

  I420Frame mirrored;
  fillColourBars(mirrored, 64, 48);
  // Only the luma rows are reversed; the chroma planes keep their order, so the wrong brightness
  // order alone must exceed the limit.
  for (uint32_t row = 0; row < 48; ++row) std::reverse(mirrored.y() + row * 64, mirrored.y() + row * 64 + 64);
  EXPECT_GT(colourBarsError(mirrored), 40);

  I420Frame tiny;
  fillColourBars(tiny, 8, 8);
  EXPECT_EQ(colourBarsError(tiny), 255);
  I420Frame truncated;
  fillColourBars(truncated, 64, 48);
  // A 64x48 frame needs 4608 bytes; with 100 left the check must return 255, as for the tiny
  // picture, instead of measuring.
  truncated.data.resize(100);
  EXPECT_EQ(colourBarsError(truncated), 255);
}

}  // namespace
}  // namespace sipstack::video
