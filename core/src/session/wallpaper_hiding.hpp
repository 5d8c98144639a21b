// Hiding the desktop wallpaper during a session: the viewer may ask for it,
// otherwise the quality mode and the available bitrate decide. The desktop
// has one wallpaper however many sessions (and platform objects, when the
// host service is rebuilt) there are, so holding it hidden is counted once
// per process: the first holder hides it, the last one to let go restores it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "records/viewer_msg.hpp"

namespace tqv_core::session {

struct WallpaperState {
  // The viewer's last explicit wish: true hide, false show, none automatic.
  std::optional<bool> request;
  bool decided = false;
  std::optional<std::chrono::steady_clock::time_point> low_since;
  std::optional<std::chrono::steady_clock::time_point> high_since;
  // This session holds the wallpaper hidden.
  bool hidden = false;
  // A hide failed; further automatic attempts are skipped until the viewer asks.
  bool failed = false;
};

// Hide or not: in auto mode after 5 s below 3 Mbit/s, back only after 30 s
// above 6 Mbit/s; speed always hides, best and balanced never; a request of
// the viewer overrides all.
bool auto_wallpaper_decision(WallpaperState& state, std::chrono::steady_clock::time_point now, double bitrate,
                             records::QualityMode mode);

// Blocking: the first holder of the process hides the wallpaper through its
// platform; later holders only count.
std::expected<void, std::string> hold_wallpaper_hidden(platform::Platform& platform);
// Blocking: the last holder restores it; a release without a hold does nothing.
void release_wallpaper_hidden(platform::Platform& platform);
// How many sessions of this process hold the wallpaper hidden.
std::size_t wallpaper_holders();

}  // namespace tqv_core::session
