// Main-window geometry in both modes and centred small windows.
#include "window_geometry.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// Runs a table of configurations through computeWindowGeometry and compares whole outer
// rectangles, frame included. Minimal mode is placed inside the work area. Any other mode string,
// even "Minimal", yields the full screen, ignoring corner, offset and task bar.
TEST(WindowGeometryTest, ModesCornersAndOffsets) {
  const Rect screen{0, 0, 1920, 1080};
  const Rect taskBarBelow{0, 0, 1920, 1040};
  const Rect taskBarAbove{0, 40, 1920, 1040};
  const FrameExtents frame{8, 8, 31, 8};  // 16 wider, 39 higher
  struct Case {
    const char* mode;
    const char* corner;
    int32_t offset;
    Rect work;
    // Without the frame, the minimal size is 516 - 16 = 500 by 159 - 39 = 120. For bottom-right
    // with offset 16 above the lower task bar, x = 1920 - 516 - 16 = 1388 and y = 1040 - 159 - 16
    // = 865. An unmatched corner falls back to top-left.
    Rect expected;
  } cases[] = {
      {"minimal", "bottom-right", 16, taskBarBelow, {1388, 865, 516, 159}},
      {"minimal", "top-left", 16, taskBarBelow, {16, 16, 516, 159}},
      {"minimal", "top-right", 16, taskBarAbove, {1388, 56, 516, 159}},
      {"minimal", "right", 16, taskBarBelow, {1388, 16, 516, 159}},
      {"minimal", "bottom", 16, taskBarBelow, {16, 865, 516, 159}},
      {"minimal", "center", 0, taskBarBelow, {0, 0, 516, 159}},
      {"minimal", "bottom-right", -10, taskBarBelow, {1414, 891, 516, 159}},  // past the edges
      {"minimal", "Bottom-Right", 16, taskBarBelow, {16, 16, 516, 159}},     // case-sensitive
      {"minimal", "bottom-right", 16, Rect{}, {1388, 905, 516, 159}},        // no work area: the screen
      {"full", "bottom-right", 16, taskBarBelow, {0, 0, 1920, 1080}},
      {"Minimal", "bottom-right", 16, taskBarBelow, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.corner + " " + std::to_string(c.offset));
    SessionWindowConfig config;
    config.interfaceMode = c.mode;
    config.corner = c.corner;
    // Both axes share one offset, so no row would reveal the two being swapped.
    config.offsetX = config.offsetY = c.offset;
    Rect g = computeWindowGeometry(config, screen, c.work, frame);
    EXPECT_EQ(g.x, c.expected.x);
    EXPECT_EQ(g.y, c.expected.y);
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
  }
}

TEST(WindowGeometryTest, SmallWindowsAreCentredOnTheScreen) {
  const struct {
    Rect screen;
    int32_t width, height;
    // Half the leftover space, rounded toward zero: (1366 - 420) / 2 = 473, while (413 - 420) / 2
    // gives -3, not -4. The negative x is kept, not clamped to 0.
    int32_t x, y;
  } cases[] = {
      {{0, 0, 1366, 768}, 420, 560, 473, 104},
      {{0, 0, 1366, 768}, 320, 200, 523, 284},
      {{0, 0, 413, 768}, 420, 560, -3, 104},  // narrower than the window
  };
  for (const auto& c : cases) {
    Rect r = centredOn(c.screen, c.width, c.height);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
  }
}

}  // namespace
}  // namespace host
