// The one place that picks the host's Platform implementation. Callers use
// this and the Platform interface, never an implementation's header.
#pragma once

#include <memory>

#include "platform/clipboard_provider.hpp"
#include "platform/platform.hpp"
#include "startup/core_init.hpp"

namespace tqv_core::platform {

// The platform of this desktop (X11, display from $DISPLAY). The clipboard
// is the application's; without one an in-memory clipboard serves.
PlatformPtr make_host_platform(std::shared_ptr<ClipboardProvider> clipboard = nullptr);

// Puts back display modes that an earlier run left changed (display-restore.json
// in the core's state directory). Called once at start-up, before the
// wallpaper is restored.
void restore_display_modes_at_start();

// The start-up repairs core_init runs on this desktop: display modes first,
// then a wallpaper hidden by an earlier run.
std::unique_ptr<startup::StartupRestore> make_startup_restore();

}  // namespace tqv_core::platform
