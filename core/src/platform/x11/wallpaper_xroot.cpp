#include "platform/x11/wallpaper_xroot.hpp"
// Before Xlib, whose Status macro would break it.
#include "wallpaper/wallpaper_hider.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <vector>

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

std::optional<Pixmap> pixmap_of(const std::string& wallpaper) {
  if (!wallpaper.starts_with(kRootPixmapPrefix)) return std::nullopt;
  try {
    return static_cast<Pixmap>(std::stoul(wallpaper.substr(kRootPixmapPrefix.size()), nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
}

bool pixmap_exists(Display* d, Pixmap pixmap) {
  XErrorTrap trap(d);
  Window geometry_root;
  int x, y;
  unsigned w, h, border, depth;
  return XGetGeometry(d, pixmap, &geometry_root, &x, &y, &w, &h, &border, &depth) && !trap.code();
}

bool is_desktop_window(Display* d, Window w) {
  Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, type_atom, 0, 16, False, XA_ATOM, &actual, &format, &items, &after, &data) != Success)
    return false;
  XPtr<unsigned char> owner(data);
  if (actual != XA_ATOM || format != 32 || !data) return false;
  const auto* types = reinterpret_cast<const Atom*>(data);
  for (unsigned long i = 0; i < items; ++i)
    if (types[i] == desktop) return true;
  return false;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The windows a desktop window may be: the window manager's client list
// (where one runs) and the root's own children with one level below them
// (a reparenting manager's frames).
std::vector<Window> candidate_windows(Display* d) {
  std::vector<Window> out;
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &actual, &format, &items, &after,
                         &data) == Success) {
    XPtr<unsigned char> owner(data);
    if (actual == XA_WINDOW && format == 32 && data) {
      const auto* windows = reinterpret_cast<const Window*>(data);
      out.assign(windows, windows + items);
    }
  }
  auto children = [&](Window parent, int depth, auto& self) -> void {
    Window root_return = 0, parent_return = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, parent, &root_return, &parent_return, &kids, &n)) return;
    XPtr<Window> owner(kids);
    for (unsigned int i = 0; i < n && out.size() < 8192; ++i) {
      out.push_back(kids[i]);
      if (depth > 0) self(kids[i], depth - 1, self);
    }
  };
  children(DefaultRootWindow(d), 1, children);
  return out;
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
  if (!pixmap || !*pixmap) return std::string(kNoRootPixmap);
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
  // Done when this returns: a hiding is reported only once it shows.
  XSync(d, False);
  return {};
}

std::expected<void, std::string> XRootWallpaperBackend::set_wallpaper(const std::string& wallpaper) {
  std::lock_guard lock(mutex_);
  Display* d = connection();
  if (!d) return std::unexpected(std::string("brak połączenia z serwerem X"));
  Window root = DefaultRootWindow(d);
  Atom xroot = XInternAtom(d, "_XROOTPMAP_ID", False);
  Atom esetroot = XInternAtom(d, "ESETROOT_PMAP_ID", False);
  auto parsed = pixmap_of(wallpaper);
  if (wallpaper.empty() || parsed == Pixmap{0}) {
    // The plain colour set just before stays; programs that draw the
    // wallpaper themselves learn that there is none.
    XDeleteProperty(d, root, xroot);
    XDeleteProperty(d, root, esetroot);
    XSync(d, False);
    return {};
  }
  if (!parsed) return std::unexpected(fmt::format("nieobsługiwana tapeta: {}", wallpaper));
  const Pixmap pixmap = *parsed;
  if (!pixmap_exists(d, pixmap)) return std::unexpected(fmt::format("pixmapa tapety 0x{:x} już nie istnieje", pixmap));
  XErrorTrap trap(d);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  unsigned long id = pixmap;
  XChangeProperty(d, root, xroot, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  XChangeProperty(d, root, esetroot, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  if (int code = trap.code()) return std::unexpected(fmt::format("serwer X odrzucił tapetę (błąd {})", code));
  return {};
}

std::optional<std::string> XRootWallpaperBackend::hiding_unseen() {
  std::lock_guard lock(mutex_);
  Display* d = connection();
  if (!d) return std::string("brak połączenia z serwerem X");
  XErrorTrap trap(d);  // windows may go away while they are looked at
  for (Window w : candidate_windows(d))
    if (is_desktop_window(d, w) && viewable(d, w))
      return fmt::format("okno pulpitu 0x{:x} zakrywa tło - tapety nie da się ukryć", w);
  return std::nullopt;
}

bool XRootWallpaperBackend::gone(const std::string& wallpaper) {
  auto pixmap = pixmap_of(wallpaper);
  // None was no pixmap to lose.
  if (!pixmap || !*pixmap) return false;
  std::lock_guard lock(mutex_);
  Display* d = connection();
  // Without the X server nothing can be told: not gone, only not now.
  if (!d) return false;
  return !pixmap_exists(d, *pixmap);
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

// Desktops whose shell draws the wallpaper of org.gnome.desktop.background;
// others (Xfce, KDE, MATE, Cinnamon, LXDE, ...) keep theirs elsewhere and
// would not notice a change there.
bool desktop_reads_gsettings() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  if (!v) return false;
  std::string_view list = v;
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view name = list.substr(0, colon);
    for (std::string_view known : {"GNOME", "GNOME-Classic", "GNOME-Flashback", "Unity", "Budgie", "Pantheon"})
      if (name == known) return true;
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }
  return false;
}

}  // namespace

bool XRootWallpaperBackend::owns(const std::string& wallpaper) {
  return wallpaper.empty() || wallpaper.starts_with(kRootPixmapPrefix);
}

std::shared_ptr<wallpaper::WallpaperBackend> XRootWallpaperBackend::backend_for(const std::string& wallpaper) {
  if (owns(wallpaper) || !gsettings_can_write()) return nullptr;
  return GSettingsWallpaperBackend::create(display_name_);
}

std::shared_ptr<wallpaper::WallpaperBackend> make_wallpaper_backend(const std::string& display_name) {
  if (desktop_reads_gsettings() && gsettings_can_write())
    if (auto gsettings = GSettingsWallpaperBackend::create(display_name)) return gsettings;
  return std::make_shared<XRootWallpaperBackend>(display_name);
}

void restore_wallpaper_at_start(const std::filesystem::path& wallpaper_json) {
  // Nothing was hidden: no backend (and no X connection) is needed.
  std::error_code ec;
  if (!std::filesystem::exists(wallpaper_json, ec)) return;
  // This desktop's backend hands a record of the other kind to its maker.
  wallpaper::restore_wallpaper(*make_wallpaper_backend(), wallpaper_json);
}

}  // namespace tqv_core::platform::x11
