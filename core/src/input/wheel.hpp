// Turns the viewer's wheel amounts into whole notches. X has no wheel
// amounts, only button clicks, so one click stands for 120 units and the
// rest is kept for the next event.
#pragma once

namespace tqv_core::input {

inline constexpr double kWheelUnitsPerClick = 120;
// A flood of clicks from one absurd amount would keep the X connection busy
// for seconds; an axis with more than this many notches in one event is
// dropped whole (no click, and its remainder is forgotten).
inline constexpr int kMaxWheelClicksPerEvent = 50;

// Whether one event's amount on an axis is acted on: finite and within the
// limit above.
bool wheel_amount_usable(double amount);

struct WheelClicks {
  int x = 0;  // > 0 right, < 0 left
  int y = 0;  // > 0 down (the DOM's positive deltaY), < 0 up
  bool operator==(const WheelClicks&) const = default;
};

class WheelRemainder {
 public:
  // Adds the amounts and takes the whole clicks out. Amounts that are not
  // finite are ignored so that they cannot poison the remainder.
  WheelClicks take(double dx, double dy);
  void reset() { rest_x_ = rest_y_ = 0; }

 private:
  static int take_axis(double& rest, double amount);
  double rest_x_ = 0;
  double rest_y_ = 0;
};

}  // namespace tqv_core::input
