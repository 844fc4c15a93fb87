#include "startup/window_size.h"

#include <algorithm>

namespace velmo {

WindowSize windowSizeFor(std::optional<int> workAreaHeight, int dpi) {
  constexpr int kWidth = 400, kMaxHeight = 780, kMinHeight = 560, kMargin = 40;
  if (!workAreaHeight) return {kWidth, kMaxHeight};
  if (dpi <= 0) dpi = 96;
  long long h = static_cast<long long>(*workAreaHeight) * 96 / dpi;
  h = h < 1 ? kMaxHeight : std::min<long long>(h - kMargin, kMaxHeight);
  return {kWidth, static_cast<int>(std::max<long long>(h, kMinHeight))};
}

}  // namespace velmo
