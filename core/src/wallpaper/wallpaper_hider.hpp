// Hides the desktop wallpaper behind a plain dark colour for a session and
// puts it back. What was there before is saved in wallpaper.json first; while
// that file exists the wallpaper counts as hidden, so a wallpaper left hidden
// by a crash is put back at the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/saved_wallpaper.hpp"
#include "wallpaper/wallpaper_backend.hpp"

namespace tqv_core::wallpaper {

using Status = std::expected<void, std::string>;

// Saves the current wallpaper and colour to `path`, then applies the plain
// background.
Status hide_and_save_wallpaper(WallpaperBackend& backend, const std::filesystem::path& path);

// The record at `path`, or why it cannot be read.
std::expected<state::Saved, std::string> read_saved_wallpaper(const std::filesystem::path& path);

// Applies what `path` holds.
Status apply_saved_wallpaper(WallpaperBackend& backend, const std::filesystem::path& path);

// Puts back what `path` holds, through the backend that saved it (the given
// one, or the one it names for a record of another kind of desktop), and
// deletes it; a missing file does nothing, a failure is logged and keeps the
// file for the next attempt, a wallpaper that is gone drops it.
void restore_wallpaper(WallpaperBackend& backend, const std::filesystem::path& path);

class WallpaperHider {
 public:
  using StatePath = std::function<std::optional<std::filesystem::path>()>;

  // Without a state path the core's wallpaper_state_path() is used.
  explicit WallpaperHider(std::shared_ptr<WallpaperBackend> backend, StatePath state_path = {});

  // Platform::hide_wallpaper. A record another kind of desktop left is put
  // back first; while it cannot be, nothing is hidden and an error says so.
  Status hide();
  // Platform::restore_wallpaper.
  void restore();
  // The start-up repair of a given wallpaper.json.
  void restore_from(const std::filesystem::path& path);

 private:
  std::shared_ptr<WallpaperBackend> backend_;
  StatePath state_path_;
};

}  // namespace tqv_core::wallpaper
