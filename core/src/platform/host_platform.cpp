#include "platform/host_platform.hpp"

#include "platform/x11/x11_platform.hpp"

namespace tqv_core::platform {

PlatformPtr make_host_platform(std::shared_ptr<ClipboardProvider> clipboard) {
  x11::X11PlatformOptions options;
  options.clipboard = std::move(clipboard);
  return std::make_shared<x11::X11Platform>(std::move(options));
}

void restore_display_modes_at_start() { x11::restore_display_modes_at_start(); }

}  // namespace tqv_core::platform
