// Displays as the display enumeration lists them.
#pragma once

#include <cstdint>
#include <string>

namespace tqv_core::platform {

// One display attached to the desktop: its device name and its desktop
// rectangle in signed desktop coordinates.
struct DisplayInfo {
  std::string device_name;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool operator==(const DisplayInfo&) const = default;
};

// One display mode, in pixels.
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const DisplayMode&) const = default;
};

}  // namespace tqv_core::platform
