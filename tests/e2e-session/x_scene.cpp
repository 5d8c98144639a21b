// A desktop scene on $DISPLAY for the browser tests on Xvfb: a wallpaper
// published the way wallpaper setters do (_XROOTPMAP_ID and ESETROOT_PMAP_ID
// on the root window, the pixmap as its background) and a window whose
// picture moves at about 30 frames per second, so the encoder always has
// work. JSON lines: {"t":"ready","pixmap":N} once both are up; stdin
// {"t":"root"} answers {"t":"root","pixmap":N or null} with the root's
// _XROOTPMAP_ID as the X server holds it now; {"t":"quit"} or the end of
// stdin ends it.
// Options: --window X,Y,W,H (the moving picture; 640x360 at 0,0 by default).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <nlohmann/json.hpp>

#include "support/json_lines.hpp"

namespace {

using nlohmann::json;

// The root's _XROOTPMAP_ID on a connection of its own (the reader's thread).
json root_pixmap() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  Atom name = XInternAtom(d, "_XROOTPMAP_ID", True);
  json out = nullptr;
  if (name != None) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), name, 0, 1, False, XA_PIXMAP, &type, &format, &n, &after,
                           &data) == Success &&
        type == XA_PIXMAP && format == 32 && n == 1)
      out = static_cast<std::uint64_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
  }
  XCloseDisplay(d);
  return out;
}

// A wallpaper of stripes on the root window, published as setters do.
Pixmap publish_wallpaper(Display* d) {
  const int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  const unsigned w = static_cast<unsigned>(DisplayWidth(d, screen)), h = static_cast<unsigned>(DisplayHeight(d, screen));
  Pixmap pm = XCreatePixmap(d, root, w, h, static_cast<unsigned>(DefaultDepth(d, screen)));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  for (unsigned y = 0; y < h; y += 40) {
    XSetForeground(d, gc, (y / 40) % 2 ? 0x3a6ea5 : 0x7fa7d0);
    XFillRectangle(d, pm, gc, 0, static_cast<int>(y), w, 40);
  }
  XFreeGC(d, gc);
  const unsigned long id = pm;
  for (const char* atom : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
    XChangeProperty(d, root, XInternAtom(d, atom, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
  XSetWindowBackgroundPixmap(d, root, pm);
  XClearWindow(d, root);
  XSync(d, False);
  return pm;
}

// Frame n of the moving picture: a texture that scrolls and a band that
// sweeps across, in 32-bit pixels.
void draw(std::vector<std::uint32_t>& px, unsigned w, unsigned h, std::uint64_t n) {
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      std::uint32_t v = static_cast<std::uint32_t>((x + n * 6) / 3) * 2654435761u ^ static_cast<std::uint32_t>(y / 3) * 40503u;
      v ^= v >> 15;
      const std::uint32_t g = v & 0xff;
      const bool band = ((x + y + n * 8) / 48) % 4 == 0;
      px[static_cast<std::size_t>(y) * w + x] = band ? (0xff0000u | g) : (g << 16 | g << 8 | (g / 2));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int wx = 0, wy = 0;
  unsigned ww = 640, wh = 360;
  tqv_test::lines::Options opts("tqv_x_scene");
  opts.custom("--window", "X,Y,W,H", [&](const std::string& v) -> std::expected<void, std::string> {
    if (std::sscanf(v.c_str(), "%d,%d,%u,%u", &wx, &wy, &ww, &wh) != 4 || ww == 0 || wh == 0)
      return std::unexpected(std::string("X,Y,W,H"));
    return {};
  });
  opts.parse_or_exit(argc, argv);

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const int screen = DefaultScreen(d);
  if (DefaultDepth(d, screen) != 24 && DefaultDepth(d, screen) != 32) {
    std::fprintf(stderr, "needs a 24-bit screen\n");
    return 2;
  }
  const Pixmap wallpaper = publish_wallpaper(d);

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager on Xvfb
  Window win = XCreateWindow(d, RootWindow(d, screen), wx, wy, ww, wh, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &attrs);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(ww) * wh);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), ww, wh, 32, 0);
  XSync(d, False);

  std::atomic<bool> quit{false};
  tqv_test::lines::StdinReader input(
      [](json msg) {
        if (msg.value("t", "") == "root") tqv_test::lines::emit({{"t", "root"}, {"pixmap", root_pixmap()}});
      },
      [&quit] { quit = true; });
  tqv_test::lines::emit({{"t", "ready"}, {"pixmap", static_cast<std::uint64_t>(wallpaper)}});

  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0; !quit; ++n) {
    draw(pixels, ww, wh, n);
    XPutImage(d, win, gc, image, 0, 0, 0, 0, ww, wh);
    XSync(d, False);
    next += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(next);
  }
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XFreeGC(d, gc);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  return 0;
}
