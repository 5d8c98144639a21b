// The host side of remote input without the window system: turns one
// viewer event into the pointer moves, button clicks and key presses to
// synthesise, reconciles the modifiers the viewer holds with those remote
// input has pressed, and remembers every key and button remote input holds
// down so that they can all be let go when a session ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input/pointer_map.hpp"
#include "input/wheel.hpp"
#include "platform/display_info.hpp"
#include "platform/input_event.hpp"

namespace tqv_core::input {

// Absolute pointer position in desktop pixels.
struct PointerTo {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerTo&) const = default;
};

// X pointer button: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 left/right.
struct ButtonAction {
  uint8_t button = 0;
  bool down = false;
  bool operator==(const ButtonAction&) const = default;
};

// Linux input (evdev) key code.
struct KeyAction {
  uint16_t evdev = 0;
  bool down = false;
  bool operator==(const KeyAction&) const = default;
};

using Action = std::variant<PointerTo, ButtonAction, KeyAction>;

inline constexpr uint8_t kButtonWheelUp = 4;
inline constexpr uint8_t kButtonWheelDown = 5;
inline constexpr uint8_t kButtonWheelLeft = 6;
inline constexpr uint8_t kButtonWheelRight = 7;

class InputPlanner {
 public:
  // The display is the one the event's fractions refer to (none when the
  // index finds none); only pointer moves look at it.
  std::vector<Action> plan(const platform::InputEvent& event,
                           const std::optional<platform::DisplayInfo>& display);

  // Releases everything remote input holds down (keys, modifiers, buttons)
  // and forgets the wheel remainder.
  std::vector<Action> release_all();

  // DOM codes of the held modifier keys, in press order.
  std::vector<std::string> held_modifiers() const;
  bool holds_anything() const;

 private:
  void plan_key(const platform::Key& key, std::vector<Action>& out);
  void note_key(const std::string& code, bool down);

  mutable std::mutex mutex_;
  std::vector<std::string> held_keys_;  // DOM codes pressed and not released
  std::vector<uint8_t> held_buttons_;
  WheelRemainder wheel_;
};

}  // namespace tqv_core::input
