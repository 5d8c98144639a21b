/*
 * Keeps a window mapped over a connection held from constructor to destructor, while each input
 * state query opens and closes its own, so neither needs the other.
 */
#include "x_desk.hpp"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace tqv_test {

OwnWindow::OwnWindow(int x, int y, unsigned w, unsigned h, const std::string& title) {
  display_ = XOpenDisplay(nullptr);
  // window_ stays 0 here, so ok() is false and the destructor returns early.
  if (!display_) return;
  Window root = DefaultRootWindow(display_);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager on Xvfb: stays where it is put
  attrs.background_pixel = WhitePixel(display_, DefaultScreen(display_));
  window_ = XCreateWindow(display_, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
  XStoreName(display_, window_, title.c_str());
  // Xlib reads format 32 data as an array of long, even where long has 64 bits, so the pid is
  // widened before its address is passed.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display_, window_);
  // Waits until the server has processed the requests above, not just until they are sent.
  XSync(display_, False);
}

OwnWindow::~OwnWindow() {
  if (!display_) return;
  if (window_) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

nlohmann::json x_input_state() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {{"error", "no display"}};
  Window root = DefaultRootWindow(d), r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  nlohmann::json down = nlohmann::json::array();
  // One bit per key code: code 38 is byte 4, bit 6 (mask 0x40).
  for (int code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  nlohmann::json codes = {{"KeyA", XKeysymToKeycode(d, XK_a)}, {"ShiftLeft", XKeysymToKeycode(d, XK_Shift_L)}};
  XCloseDisplay(d);
  return {{"x", rx}, {"y", ry}, {"mask", mask}, {"keys", down}, {"keycodes", codes}};
}

}  // namespace tqv_test
