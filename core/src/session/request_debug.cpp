/*
 * Formats a viewer's request as one line of debug text, with each optional field shown as None or
 * Some(value).
 */
#include <cmath>

#include <fmt/format.h>

#include "session/session_msg.hpp"

namespace tqv_core::session {

namespace {

std::string_view mode_debug(records::QualityMode mode) {
  switch (mode) {
    case records::QualityMode::Auto: return "Auto";
    case records::QualityMode::Best: return "Best";
    case records::QualityMode::Balanced: return "Balanced";
    case records::QualityMode::Speed: return "Speed";
  }
  // Reached only by a value outside the four enumerators.
  return "Auto";
}

template <typename T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v) return "None";
  // Integer types skip this branch at compile time: an integer 2 gives "Some(2)", a floating-point
  // 2 gives "Some(2.0)".
  if constexpr (std::is_floating_point_v<T>) {
    // Whole numbers keep their decimal point, as a float's debug text does.
    if (std::isfinite(*v) && std::trunc(*v) == *v && std::fabs(*v) < 1e16) return fmt::format("Some({:.1f})", *v);
  }
  return fmt::format("Some({})", *v);
}

}  // namespace

std::string request_debug(const Request& r) {
  return fmt::format("Request {{ mode: {}, max_fps: {}, max_bitrate: {}, scale: {} }}", mode_debug(r.mode),
                     optional_debug(r.max_fps), optional_debug(r.max_bitrate), optional_debug(r.scale));
}

}  // namespace tqv_core::session
