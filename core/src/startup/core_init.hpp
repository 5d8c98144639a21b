// The core's one start-up step and the process-wide values it sets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tqv_core::startup {

// What the signalling client sends as its version before core_init ran.
inline constexpr std::string_view kDefaultAppVersion = "0.1.0";
inline constexpr std::string_view kWallpaperStateFile = "wallpaper.json";
inline constexpr std::string_view kDisplayRestoreFile = "display-restore.json";

// The repairs of what an earlier run may have left changed on the desktop.
// The display and wallpaper code implement it; core_init only calls it.
class StartupRestore {
 public:
  virtual ~StartupRestore() = default;
  // Puts every display listed in display-restore.json of the state directory
  // back to its registered mode; does nothing without a state directory.
  virtual void restore_display_modes_at_start() = 0;
  // Applies the wallpaper saved in the given wallpaper.json, deletes the file
  // on success and logs the outcome; a missing file does nothing.
  virtual void restore_wallpaper(const std::filesystem::path& wallpaper_json) = 0;
};

// Stores the version and the state directory (each only the first time),
// creates the directory (a failure is ignored), then puts back display modes
// and a hidden wallpaper. Never fails.
void core_init(std::string_view version, const std::filesystem::path& state_dir, StartupRestore& restore);

// The application version as core_init stored it, or none before.
std::optional<std::string_view> app_version();
// The version, or kDefaultAppVersion before core_init.
std::string_view app_version_or_default();

// The core's state directory as core_init stored it, or none before.
std::optional<std::filesystem::path> state_dir();

// wallpaper.json and display-restore.json in the state directory, or none
// without one.
std::optional<std::filesystem::path> wallpaper_state_path();
std::optional<std::filesystem::path> display_restore_path();

}  // namespace tqv_core::startup
