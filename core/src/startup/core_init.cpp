/*
 * Keeps the program version and the state directory in two write-once cells and runs the start-up
 * repairs. Until core_init has filled the cells, the getters return none or the default version.
 * File paths are built from the stored directory on each call.
 */
#include "startup/core_init.hpp"

#include <system_error>

#include "fs/atomic_write.hpp"
#include "startup/once_cell.hpp"

namespace tqv_core::startup {
namespace {

// Never destroyed: readers may run during static teardown.
OnceCell<std::string>& version_cell() {
  static auto* cell = new OnceCell<std::string>();
  return *cell;
}

OnceCell<std::filesystem::path>& state_dir_cell() {
  static auto* cell = new OnceCell<std::filesystem::path>();
  return *cell;
}

std::optional<std::filesystem::path> in_state_dir(std::string_view name) {
  const auto* dir = state_dir_cell().get();
  if (dir == nullptr) return std::nullopt;
  return *dir / name;
}

}  // namespace

// A second call leaves both stored values as they are, but creates the folder it was given and
// runs the repairs again.
void core_init(std::string_view version, const std::filesystem::path& dir, StartupRestore& restore) {
  version_cell().set(std::string(version));
  // Owner-only: it holds the keys and settings. Later users of the folder
  // report their own failures.
  (void)fs::make_folders(dir, fs::Access::Owner);
  // Must come before the repairs: wallpaper_state_path() below reads this cell and would return
  // none.
  state_dir_cell().set(dir);
  restore.restore_display_modes_at_start();
  if (auto wallpaper = wallpaper_state_path()) restore.restore_wallpaper(*wallpaper);
}

std::optional<std::string_view> app_version() {
  const auto* v = version_cell().get();
  if (v == nullptr) return std::nullopt;
  // The view stays valid for the whole run, since the cell is neither overwritten nor destroyed.
  return std::string_view(*v);
}

std::string_view app_version_or_default() { return app_version().value_or(kDefaultAppVersion); }

std::optional<std::filesystem::path> state_dir() {
  const auto* dir = state_dir_cell().get();
  if (dir == nullptr) return std::nullopt;
  return *dir;
}

std::optional<std::filesystem::path> wallpaper_state_path() { return in_state_dir(kWallpaperStateFile); }
std::optional<std::filesystem::path> display_restore_path() { return in_state_dir(kDisplayRestoreFile); }

}  // namespace tqv_core::startup
