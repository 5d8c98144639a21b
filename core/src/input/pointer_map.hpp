// Where a pointer position given as fractions of a display lands, in
// desktop pixels. Injection and the window probe both use it, so the probe
// looks at the very pixel the pointer is moved to.
#pragma once

#include <cstdint>

#include "platform/display_info.hpp"

namespace tqv_core::input {

struct Pixel {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Pixel&) const = default;
};

// round(clamp(f, 0, 1) * (hi - lo - 1) + lo), half away from zero, saturated
// to 32 bits; not-a-number gives 0.
int32_t fraction_to_pixel(double fraction, int32_t lo, int32_t hi);

Pixel display_pixel(const platform::DisplayInfo& display, double x, double y);

}  // namespace tqv_core::input
