/*
 * Splits each axis's running total into whole clicks and a remainder smaller than one click.
 */
#include "input/wheel.hpp"

#include <cmath>

namespace tqv_core::input {

bool wheel_amount_usable(double amount) {
  return std::isfinite(amount) && std::fabs(amount) <= kMaxWheelClicksPerEvent * kWheelUnitsPerClick;
}

int WheelRemainder::take_axis(double& rest, double amount) {
  if (!std::isfinite(amount) || amount == 0) return 0;
  double total = rest + amount;
  double whole = std::trunc(total / kWheelUnitsPerClick);
  // Tested before the cast, since a double outside int's range has no defined conversion.
  if (std::fabs(whole) > kMaxWheelClicksPerEvent) {
    rest = 0;
    return 0;
  }
  // Rest 100 plus 50 makes 150: one click, and 30 stays. Truncation goes toward zero, so -150
  // gives -1 and leaves -30.
  rest = total - whole * kWheelUnitsPerClick;
  return static_cast<int>(whole);
}

WheelClicks WheelRemainder::take(double dx, double dy) {
  WheelClicks c;
  c.y = take_axis(rest_y_, dy);
  c.x = take_axis(rest_x_, dx);
  return c;
}

}  // namespace tqv_core::input
