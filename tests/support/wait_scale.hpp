// How much longer a test's wait for an event may take than its limit says:
// the factor TQV_WAIT_SCALE (a whole number; make sanitize sets it, the
// instrumented Debug build being several times slower), 1 when unset. Only
// limits grow: a wait still ends as soon as its event comes.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace tqv_test {

// The factor a value of TQV_WAIT_SCALE stands for: 1 for none, and for
// anything but a whole number from 1 to 100.
inline int parse_wait_scale(const char* text) {
  if (!text) return 1;
  const std::string_view s(text);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 100) return 1;
  return v;
}

inline int wait_scale() {
  static const int scale = parse_wait_scale(std::getenv("TQV_WAIT_SCALE"));
  return scale;
}

// A wait's limit as the run allows it.
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * wait_scale();
}

}  // namespace tqv_test
