#include "platform/x11/wallpaper_xroot.hpp"
// Before Xlib, whose Status macro would break it.
#include "wallpaper/wallpaper_hider.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/wallpaper_gsettings.hpp"

namespace tqv_core::platform::x11 {
namespace {

// The pixel of a 0x00BBGGRR colour in the root window's visual.
unsigned long pixel_for(Display* d, uint32_t color) {
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  uint8_t rgb[3] = {static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 8), static_cast<uint8_t>(color >> 16)};
  if (v->c_class == TrueColor || v->c_class == DirectColor) {
    auto scale = [](uint8_t value, unsigned long mask) {
      if (!mask) return 0UL;
      int shift = 0;
      while (!((mask >> shift) & 1)) ++shift;
      unsigned long max = mask >> shift;
      return ((value * max + 127) / 255) << shift;
    };
    return scale(rgb[0], v->red_mask) | scale(rgb[1], v->green_mask) | scale(rgb[2], v->blue_mask);
  }
  XColor c{};
  c.red = rgb[0] * 257;
  c.green = rgb[1] * 257;
  c.blue = rgb[2] * 257;
  c.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) return c.pixel;
  return BlackPixel(d, DefaultScreen(d));
}

std::optional<Pixmap> root_pixmap(Display* d) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Atom name = XInternAtom(d, "_XROOTPMAP_ID", False);
  if (XGetWindowProperty(d, DefaultRootWindow(d), name, 0, 1, False, XA_PIXMAP, &actual, &format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  XPtr<unsigned char> owner(data);
  if (actual != XA_PIXMAP || format != 32 || items != 1 || !data) return std::nullopt;
  return *reinterpret_cast<Pixmap*>(data);
}

}  // namespace

XRootWallpaperBackend::XRootWallpaperBackend(std::string display_name) : display_name_(std::move(display_name)) {}

_XDisplay* XRootWallpaperBackend::connection() {
  if (!x_) x_ = open_x_display(display_name_);
  return x_.get();
}

std::expected<std::string, std::string> XRootWallpaperBackend::wallpaper() {
  std::lock_guard lock(mutex_);
  Display* d = connection();
  if (!d) return std::unexpected(std::string("brak połączenia z serwerem X"));
  auto pixmap = root_pixmap(d);
  if (!pixmap || !*pixmap) return std::string();
  return fmt::format("{}0x{:x}", kRootPixmapPrefix, *pixmap);
}

uint32_t XRootWallpaperBackend::background_color() { return 0; }

std::expected<void, std::string> XRootWallpaperBackend::set_background_color(uint32_t color) {
  std::lock_guard lock(mutex_);
  Display* d = connection();
  if (!d) return std::unexpected(std::string("brak połączenia z serwerem X"));
  Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, pixel_for(d, color));
  XClearWindow(d, root);
  XFlush(d);
  return {};
}

std::expected<void, std::string> XRootWallpaperBackend::set_wallpaper(const std::string& wallpaper) {
  std::lock_guard lock(mutex_);
  Display* d = connection();
  if (!d) return std::unexpected(std::string("brak połączenia z serwerem X"));
  Window root = DefaultRootWindow(d);
  Atom xroot = XInternAtom(d, "_XROOTPMAP_ID", False);
  Atom esetroot = XInternAtom(d, "ESETROOT_PMAP_ID", False);
  if (wallpaper.empty()) {
    // The plain colour set just before stays; programs that draw the
    // wallpaper themselves learn that there is none.
    XDeleteProperty(d, root, xroot);
    XDeleteProperty(d, root, esetroot);
    XFlush(d);
    return {};
  }
  if (!wallpaper.starts_with(kRootPixmapPrefix))
    return std::unexpected(fmt::format("nieobsługiwana tapeta: {}", wallpaper));
  Pixmap pixmap = 0;
  try {
    pixmap = std::stoul(wallpaper.substr(kRootPixmapPrefix.size()), nullptr, 16);
  } catch (...) {
    return std::unexpected(fmt::format("nieobsługiwana tapeta: {}", wallpaper));
  }
  XErrorTrap trap(d);
  Window geometry_root;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(d, pixmap, &geometry_root, &x, &y, &w, &h, &border, &depth) || trap.code())
    return std::unexpected(fmt::format("pixmapa tapety 0x{:x} już nie istnieje", pixmap));
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  unsigned long id = pixmap;
  XChangeProperty(d, root, xroot, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  XChangeProperty(d, root, esetroot, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  if (int code = trap.code()) return std::unexpected(fmt::format("serwer X odrzucił tapetę (błąd {})", code));
  return {};
}

namespace {

// GSettings' usual store (dconf) writes through the session bus; without one
// every write is dropped while reading back the value written, so hiding
// would be reported although nothing changed. An explicit GSETTINGS_BACKEND
// (memory, keyfile) needs no bus.
bool gsettings_can_write() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (set("GSETTINGS_BACKEND") || set("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::shared_ptr<wallpaper::WallpaperBackend> make_wallpaper_backend(const std::string& display_name) {
  if (gsettings_can_write())
    if (auto gsettings = GSettingsWallpaperBackend::create()) return gsettings;
  return std::make_shared<XRootWallpaperBackend>(display_name);
}

void restore_wallpaper_at_start(const std::filesystem::path& wallpaper_json) {
  // Nothing was hidden: no backend (and no X connection) is needed.
  std::error_code ec;
  if (!std::filesystem::exists(wallpaper_json, ec)) return;
  wallpaper::restore_wallpaper(*make_wallpaper_backend(), wallpaper_json);
}

}  // namespace tqv_core::platform::x11
