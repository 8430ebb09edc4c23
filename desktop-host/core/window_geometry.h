// Where the windows go: pure arithmetic on the screen, the primary monitor's
// work area and the window manager's frame sizes.
#pragma once

#include <cstdint>

#include "host_config.h"

namespace host {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// What the window manager's frame adds on each side of a window's content.
struct FrameExtents {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
};

// Position and outer size (frame included) of the main window: the whole
// screen in full mode; in minimal mode a window of minimalWidth x
// minimalHeight content placed in the work area's corner named by `corner`
// ("right" and "bottom" anywhere in it choose those edges), `offsetX` and
// `offsetY` inward from the chosen edges.
Rect computeWindowGeometry(const SessionWindowConfig& config, const Rect& screen, const Rect& workArea,
                           const FrameExtents& frame);

// A window of `width` x `height` centred on `screen` (halves truncated toward zero).
Rect centredOn(const Rect& screen, int32_t width, int32_t height);

}  // namespace host
