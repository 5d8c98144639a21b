// The desktop's wallpaper and background colour as the hiding logic sees
// them. Implementations: GSettings and the X root window (platform/x11), and
// an in-memory one for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tqv_core::wallpaper {

// 0x00BBGGRR, the form wallpaper.json keeps.
constexpr uint32_t colorref(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16;
}
inline constexpr uint32_t kHiddenColor = colorref(0x20, 0x21, 0x24);  // 0x242120

class WallpaperBackend {
 public:
  virtual ~WallpaperBackend() = default;
  // The current wallpaper ("" for none), or the system's error text.
  virtual std::expected<std::string, std::string> wallpaper() = 0;
  virtual uint32_t background_color() = 0;
  // Failures here are reported but not fatal: the wallpaper decides.
  virtual std::expected<void, std::string> set_background_color(uint32_t color) = 0;
  virtual std::expected<void, std::string> set_wallpaper(const std::string& wallpaper) = 0;
  // Why hiding would change nothing that shows (the desktop draws its own
  // picture over what this backend sets), or nothing.
  virtual std::optional<std::string> hiding_unseen() { return std::nullopt; }
  // Whether a saved wallpaper no longer exists, so that it can never be put
  // back (not a passing failure).
  virtual bool gone(const std::string& wallpaper) {
    (void)wallpaper;
    return false;
  }
  // Whether a saved wallpaper is of the kind this backend saves, so that it
  // is the one to put it back.
  virtual bool owns(const std::string& wallpaper) {
    (void)wallpaper;
    return true;
  }
  // The backend that puts back a saved wallpaper this one does not own (one
  // left by a desktop of another kind), or null when none can be had here.
  virtual std::shared_ptr<WallpaperBackend> backend_for(const std::string& wallpaper) {
    (void)wallpaper;
    return nullptr;
  }
};

// A desktop held in memory, with switches to make each step fail.
class MemoryWallpaperBackend : public WallpaperBackend {
 public:
  MemoryWallpaperBackend(std::string wallpaper = "", uint32_t color = 0);

  std::expected<std::string, std::string> wallpaper() override;
  uint32_t background_color() override;
  std::expected<void, std::string> set_background_color(uint32_t color) override;
  std::expected<void, std::string> set_wallpaper(const std::string& wallpaper) override;
  std::optional<std::string> hiding_unseen() override;
  bool gone(const std::string& wallpaper) override;
  bool owns(const std::string& wallpaper) override;
  std::shared_ptr<WallpaperBackend> backend_for(const std::string& wallpaper) override;

  std::string current_wallpaper() const;
  uint32_t current_color() const;
  // Number of set_* calls that went through.
  int changes() const;

  std::optional<std::string> fail_read;
  // Wallpapers that no longer exist: setting one fails.
  std::set<std::string> gone_wallpapers;
  // Set: the desktop draws over the background, so hiding changes nothing.
  std::optional<std::string> covered;
  std::optional<std::string> fail_set_wallpaper;
  std::optional<std::string> fail_set_color;
  // Wallpapers another desktop's backend saved, and that backend (none: it
  // cannot be had here).
  std::set<std::string> foreign_wallpapers;
  std::shared_ptr<WallpaperBackend> foreign_backend;

 private:
  mutable std::mutex mutex_;
  std::string wallpaper_;
  uint32_t color_;
  int changes_ = 0;
};

}  // namespace tqv_core::wallpaper
