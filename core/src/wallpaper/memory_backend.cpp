/*
 * Plays a desktop by holding a wallpaper and a colour behind one mutex, with public switches that
 * decide how calls turn out. The setters check their switches before changing anything, so a
 * refused call leaves both the values and the change count alone. Each method after the
 * constructor takes the lock itself and calls no other, as the mutex is not recursive.
 */
#include "wallpaper/wallpaper_backend.hpp"

namespace tqv_core::wallpaper {

MemoryWallpaperBackend::MemoryWallpaperBackend(std::string wallpaper, uint32_t color)
    : wallpaper_(std::move(wallpaper)), color_(color) {}

std::expected<std::string, std::string> MemoryWallpaperBackend::wallpaper() {
  std::lock_guard lock(mutex_);
  if (fail_read) return std::unexpected(*fail_read);
  return wallpaper_;
}

uint32_t MemoryWallpaperBackend::background_color() {
  std::lock_guard lock(mutex_);
  return color_;
}

std::expected<void, std::string> MemoryWallpaperBackend::set_background_color(uint32_t color) {
  std::lock_guard lock(mutex_);
  if (fail_set_color) return std::unexpected(*fail_set_color);
  color_ = color;
  // Counts successful calls, not differences: setting the colour already in force adds one too.
  ++changes_;
  return {};
}

std::expected<void, std::string> MemoryWallpaperBackend::set_wallpaper(const std::string& wallpaper) {
  std::lock_guard lock(mutex_);
  if (fail_set_wallpaper) return std::unexpected(*fail_set_wallpaper);
  if (gone_wallpapers.contains(wallpaper)) return std::unexpected(wallpaper + " nie istnieje");
  wallpaper_ = wallpaper;
  ++changes_;
  return {};
}

std::optional<std::string> MemoryWallpaperBackend::hiding_unseen() {
  std::lock_guard lock(mutex_);
  return covered;
}

bool MemoryWallpaperBackend::gone(const std::string& wallpaper) {
  std::lock_guard lock(mutex_);
  return gone_wallpapers.contains(wallpaper);
}

bool MemoryWallpaperBackend::owns(const std::string& wallpaper) {
  std::lock_guard lock(mutex_);
  return !foreign_wallpapers.contains(wallpaper);
}

std::shared_ptr<WallpaperBackend> MemoryWallpaperBackend::backend_for(const std::string& wallpaper) {
  std::lock_guard lock(mutex_);
  // Null has two meanings here: the wallpaper is not foreign, or it is and no backend was
  // supplied. owns tells them apart.
  return foreign_wallpapers.contains(wallpaper) ? foreign_backend : nullptr;
}

// Unlike wallpaper(), this ignores fail_read, so the held value can be looked at while reads are
// made to fail.
std::string MemoryWallpaperBackend::current_wallpaper() const {
  std::lock_guard lock(mutex_);
  return wallpaper_;
}

uint32_t MemoryWallpaperBackend::current_color() const {
  std::lock_guard lock(mutex_);
  return color_;
}

int MemoryWallpaperBackend::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace tqv_core::wallpaper
