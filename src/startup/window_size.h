// The main window's first size, in device-independent pixels.
#pragma once

#include <optional>

namespace velmo {

struct WindowSize {
  int width = 400;
  int height = 780;
  bool operator==(const WindowSize&) const = default;
};

// The work-area height of the primary monitor in device pixels (nullopt when it could not be
// read) at `dpi` (0 means unknown: 96). The width is always 400; the height is the work area
// less a 40-pixel margin, kept between 560 and 780.
WindowSize windowSizeFor(std::optional<int> workAreaHeight, int dpi);

// windowSizeFor on the primary monitor of the default GDK display; 400 x 780 without one.
WindowSize initialWindowSize();

}  // namespace velmo
