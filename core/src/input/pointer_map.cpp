/*
 * Maps each axis separately, taking a display's right and bottom edges as exclusive.
 */
#include "input/pointer_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tqv_core::input {

int32_t fraction_to_pixel(double fraction, int32_t lo, int32_t hi) {
  double f = std::clamp(fraction, 0.0, 1.0);
  // Subtracting as double avoids 32-bit overflow. From lo 0 to hi 1920, 0.5 gives 959.5, rounded
  // to 960, and 1 gives 1919.
  double v = std::round(f * (static_cast<double>(hi) - lo - 1) + lo);
  // Not-a-number passes the clamp and must not reach the cast.
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

Pixel display_pixel(const platform::DisplayInfo& display, double x, double y) {
  return {fraction_to_pixel(x, display.left, display.right), fraction_to_pixel(y, display.top, display.bottom)};
}

}  // namespace tqv_core::input
