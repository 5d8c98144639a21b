// Display modes changed for viewers, counted per display across every
// session of the process: the platform keeps one original mode per display,
// so the display's own mode may only come back when the last session that
// changed it lets go. The platform calls are blocking (blocking pool).
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

namespace tqv_core::session {

// Sets the mode; on success a session that did not hold the display yet
// counts as one of its holders.
platform::Status set_held_display_mode(platform::Platform& platform, std::uint32_t display, std::uint32_t width,
                                       std::uint32_t height, bool holding);

// Lets go of the display: the last holder puts its own mode back. A session
// without a hold restores only a display nobody holds. Returns whether the
// platform was asked to restore.
bool release_display_mode(platform::Platform& platform, std::uint32_t display, bool holding);

// Sessions that hold the display's mode now.
unsigned display_mode_holders(const platform::Platform& platform, std::uint32_t display);

}  // namespace tqv_core::session
