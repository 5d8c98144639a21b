// Displays and their modes on XRandR: one display per RandR monitor (the
// server's own per output and those set with `xrandr --setmonitor`), named
// after the monitor.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_info.hpp"
#include "platform/display_modes.hpp"
#include "platform/x11/x_display.hpp"

namespace tqv_core::platform::x11 {

// In the server's order, not yet sorted; empty without a connection.
std::vector<DisplayInfo> enumerate_monitors(_XDisplay* d);

// Mode codes, in the spirit of the display-settings codes the session logs.
inline constexpr int kModeFailed = -1;    // the server refused
inline constexpr int kModeBadMode = -2;   // no such mode on the output
inline constexpr int kModeBadParam = -5;  // not possible here (letterboxing, no output)

// Modes through XRandR. One connection, serialised by its own mutex.
class XModeBackend : public ModeBackend {
 public:
  explicit XModeBackend(std::string display_name);

  std::vector<DisplayInfo> enumerate();
  std::optional<DisplayMode> current_mode(const std::string& device) override;
  std::vector<DisplayMode> list_modes(const std::string& device) override;
  int change_mode(const std::string& device, const DisplayMode& mode, bool letterbox) override;
  int restore_mode(const std::string& device, const std::optional<DisplayMode>& original) override;

 private:
  _XDisplay* connection();  // caller holds mutex_

  std::string name_;
  std::mutex mutex_;
  XDisplayPtr display_;
};

}  // namespace tqv_core::platform::x11
