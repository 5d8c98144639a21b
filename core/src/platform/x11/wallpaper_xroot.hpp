// The desktop background of a bare X session: the root window's background
// and the _XROOTPMAP_ID pixmap that wallpaper setters publish. The X server
// cannot report the root window's colour, so black is assumed for it; the
// wallpaper is the published pixmap, kept as "x11-pixmap:0x..." (setters
// keep it alive after they exit, so it can be put back), and a root without
// one as "x11-pixmap:0x0" (None), so that GSettings never takes the record
// for one of its own without a picture.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/x11/x_display.hpp"
#include "wallpaper/wallpaper_backend.hpp"

namespace tqv_core::platform::x11 {

inline constexpr std::string_view kRootPixmapPrefix = "x11-pixmap:";
inline constexpr std::string_view kNoRootPixmap = "x11-pixmap:0x0";

class XRootWallpaperBackend : public wallpaper::WallpaperBackend {
 public:
  explicit XRootWallpaperBackend(std::string display_name = "");

  std::expected<std::string, std::string> wallpaper() override;
  uint32_t background_color() override;
  std::expected<void, std::string> set_background_color(uint32_t color) override;
  std::expected<void, std::string> set_wallpaper(const std::string& wallpaper) override;
  // A mapped desktop window (a file manager's or a desktop shell's) covers
  // the root: its background never shows.
  std::optional<std::string> hiding_unseen() override;
  // A pixmap record whose pixmap the X server no longer has (it restarted).
  bool gone(const std::string& wallpaper) override;
  // Root pixmaps, and no wallpaper at all (as older builds saved a root
  // without a pixmap).
  bool owns(const std::string& wallpaper) override;
  // Anything else is a picture of GSettings, where it can be written.
  std::shared_ptr<wallpaper::WallpaperBackend> backend_for(const std::string& wallpaper) override;

 private:
  _XDisplay* connection();

  std::string display_name_;
  std::mutex mutex_;
  XDisplayPtr x_;
};

// GSettings when the desktop reads its wallpaper from there (a GNOME-based
// one by XDG_CURRENT_DESKTOP), the schema is installed and its settings can
// be written (a session bus, or an explicit GSETTINGS_BACKEND); else the X
// root window.
std::shared_ptr<wallpaper::WallpaperBackend> make_wallpaper_backend(const std::string& display_name = "");

// The start-up repair: puts back the wallpaper a wallpaper.json left by an
// earlier run holds (core_init's StartupRestore::restore_wallpaper), with
// the backend that saved it: a root pixmap through the X root window,
// anything else through GSettings where it can be written (no wallpaper at
// all through this desktop's own backend).
void restore_wallpaper_at_start(const std::filesystem::path& wallpaper_json);

}  // namespace tqv_core::platform::x11
