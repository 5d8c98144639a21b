// A remote input event as the viewer sends it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tqv_core::platform {

// Pointer position as fractions of the display (0 = left/top, 1 = right/bottom).
struct MouseMove {
  double x = 0;
  double y = 0;
  bool operator==(const MouseMove&) const = default;
};

// DOM button number: 0 left, 1 middle, 2 right.
struct MouseButton {
  uint8_t button = 0;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};

struct Wheel {
  double dx = 0;
  double dy = 0;
  bool operator==(const Wheel&) const = default;
};

// DOM KeyboardEvent.code of the key and the modifiers the viewer holds.
struct Key {
  std::string code;
  std::vector<std::string> mods;
  bool down = false;
  bool operator==(const Key&) const = default;
};

using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key>;

}  // namespace tqv_core::platform
