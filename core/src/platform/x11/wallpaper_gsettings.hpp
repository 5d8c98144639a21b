// The wallpaper of GNOME-like desktops: the GSettings schema
// org.gnome.desktop.background, keys picture-uri (and picture-uri-dark,
// which a dark-style desktop shows) and primary-color.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "wallpaper/wallpaper_backend.hpp"

typedef struct _GSettings GSettings;

namespace tqv_core::platform::x11 {

// "#rrggbb" <-> 0x00BBGGRR; none for a text that is not such a colour.
std::optional<uint32_t> colorref_from_hex(std::string_view text);
std::string colorref_to_hex(uint32_t color);

class GSettingsWallpaperBackend : public wallpaper::WallpaperBackend {
 public:
  static constexpr const char* kSchema = "org.gnome.desktop.background";
  // Whether the schema is installed.
  static bool available();
  // Null when the schema is not installed. The display is the X server
  // whose root window puts back a root pixmap record ("" means $DISPLAY).
  static std::unique_ptr<GSettingsWallpaperBackend> create(std::string display_name = "");
  ~GSettingsWallpaperBackend() override;

  std::expected<std::string, std::string> wallpaper() override;
  uint32_t background_color() override;
  std::expected<void, std::string> set_background_color(uint32_t color) override;
  std::expected<void, std::string> set_wallpaper(const std::string& wallpaper) override;
  // Everything but a root pixmap, which goes back through the X root window.
  bool owns(const std::string& wallpaper) override;
  std::shared_ptr<wallpaper::WallpaperBackend> backend_for(const std::string& wallpaper) override;

 private:
  GSettingsWallpaperBackend(GSettings* settings, bool dark, std::string display_name)
      : settings_(settings), dark_(dark), display_name_(std::move(display_name)) {}
  std::string get(const char* key);
  std::expected<void, std::string> set(const char* key, const std::string& value);
  GSettings* settings_;  // owned
  bool dark_;            // the schema has picture-uri-dark
  std::string display_name_;
};

}  // namespace tqv_core::platform::x11
