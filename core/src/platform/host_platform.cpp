/*
 * Binds the platform-neutral factory functions to the X11 implementation, so that callers need no
 * X11 header: one builds the platform object, the others lead to the X11 start-up repairs.
 */
#include "platform/host_platform.hpp"

#include "platform/x11/wallpaper_xroot.hpp"
#include "platform/x11/x11_platform.hpp"

namespace tqv_core::platform {

PlatformPtr make_host_platform(std::shared_ptr<ClipboardProvider> clipboard) {
  x11::X11PlatformOptions options;
  options.clipboard = std::move(clipboard);
  return std::make_shared<x11::X11Platform>(std::move(options));
}

void restore_display_modes_at_start() { x11::restore_display_modes_at_start(); }

namespace {
// Stateless: each override passes straight on, and the order of the repairs is up to the caller.
class X11StartupRestore : public startup::StartupRestore {
 public:
  void restore_display_modes_at_start() override { x11::restore_display_modes_at_start(); }
  void restore_wallpaper(const std::filesystem::path& wallpaper_json) override {
    x11::restore_wallpaper_at_start(wallpaper_json);
  }
};
}  // namespace

std::unique_ptr<startup::StartupRestore> make_startup_restore() { return std::make_unique<X11StartupRestore>(); }

}  // namespace tqv_core::platform
