/*
 * Computes window rectangles from the screen, the work area and the frame sizes, without touching
 * a window.
 */
#include "window_geometry.h"

namespace host {

Rect computeWindowGeometry(const SessionWindowConfig& config, const Rect& screen, const Rect& workArea,
                           const FrameExtents& frame) {
  if (config.interfaceMode != "minimal") return Rect{screen.x, screen.y, screen.width, screen.height};
  Rect g;
  g.width = config.minimalWidth + frame.left + frame.right;
  g.height = config.minimalHeight + frame.top + frame.bottom;
  // A work area without width or height counts as unknown, and the screen takes its place.
  const Rect& work = workArea.width > 0 && workArea.height > 0 ? workArea : screen;
  g.x = work.x + config.offsetX;
  g.y = work.y + config.offsetY;
  // g.width already includes the frame: a work area at 0 of width 1920, offset 20 and outer width
  // 400 give x = 1500.
  if (config.corner.find("right") != std::string::npos) g.x = work.x + work.width - config.offsetX - g.width;
  if (config.corner.find("bottom") != std::string::npos) g.y = work.y + work.height - config.offsetY - g.height;
  return g;
}

Rect centredOn(const Rect& screen, int32_t width, int32_t height) {
  return Rect{screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2, width, height};
}

}  // namespace host
