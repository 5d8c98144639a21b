// Remote input on X11 through the XTest extension: absolute pointer moves in
// desktop pixels, buttons, wheel notches and keys by their X key code.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "input/input_planner.hpp"
#include "platform/display_info.hpp"
#include "platform/input_event.hpp"
#include "platform/x11/x_display.hpp"

namespace tqv_core::platform::x11 {

using DisplayLookup = std::function<std::optional<DisplayInfo>(uint32_t index)>;

class X11InputInjector {
 public:
  // display_name "" means $DISPLAY; the lookup finds the display an event's
  // fractions refer to.
  X11InputInjector(std::string display_name, DisplayLookup lookup);
  // Lets go of whatever remote input still holds down.
  ~X11InputInjector();
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  void inject(uint32_t display, const InputEvent& event);
  // Lets go of every key and button remote input holds down.
  void release_all();
  // Switches the monitor on and nudges the pointer by one pixel and back.
  void wake_display();

  bool holds_anything() const { return planner_.holds_anything(); }

  // Where the pointer is, asked on the connection the injection goes out
  // on: the server answers after every move injected before, so a click
  // that follows a move is judged where the move put the pointer.
  std::optional<std::pair<int, int>> pointer();

 private:
  void execute(const std::vector<input::Action>& actions);
  // Opens the connection when needed; null (after a rate-limited warning)
  // when X or XTest cannot be used.
  _XDisplay* connection();

  std::string display_name_;
  DisplayLookup lookup_;
  input::InputPlanner planner_;
  std::mutex x_mutex_;  // guards the connection; never held while planning
  XDisplayPtr x_;
  bool xtest_ = false;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
};

}  // namespace tqv_core::platform::x11
