// What a remote input event would reach on the host.
#pragma once

#include <string>

namespace tqv_core::platform {

struct WindowProbe {
  enum class Kind {
    None,      // no window, or one that does not matter
    Own,       // a window of this program
    Elevated,  // a window of an elevated process while this one is not
  };
  Kind kind = Kind::None;
  std::string description;

  static WindowProbe none() { return {}; }
  static WindowProbe own(std::string d) { return {Kind::Own, std::move(d)}; }
  static WindowProbe elevated(std::string d) { return {Kind::Elevated, std::move(d)}; }

  bool operator==(const WindowProbe&) const = default;
};

}  // namespace tqv_core::platform
