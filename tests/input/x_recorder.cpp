/*
 * A test window with its own X connection that records the key, button and motion events the
 * server delivers to it. pump() moves what has arrived into events_, and take() and
 * wait_pointer_at() call it until they have what they need or five seconds pass. Both share that
 * record, and a successful wait clears it, including key and button events not yet taken.
 * keys_down() and button_mask() ask the server for its current state instead. A failed connection
 * leaves the window uncreated, so check ok() before other calls.
 */
#include "x_recorder.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace tqv_test {

XRecorder::XRecorder(const std::string& display, int x, int y, int w, int h, const std::string& title, long pid) {
  d_ = XOpenDisplay(display.c_str());
  if (!d_) return;
  XSetWindowAttributes attrs{};
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  // Keeps a window manager from moving, framing or refocusing the window.
  attrs.override_redirect = True;
  win_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWEventMask | CWOverrideRedirect, &attrs);
  XStoreName(d_, win_, title.c_str());
  if (pid) {
    // Format 32 makes Xlib read an array of long, which is why pid is a long even where that has
    // 64 bits.
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XMapRaised(d_, win_);
  XSync(d_, False);
}

XRecorder::~XRecorder() {
  if (d_) XCloseDisplay(d_);
}

void XRecorder::focus() {
  // X accepts the focus for a viewable window only. The constructor has mapped it and synced by
  // now.
  XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
  XSync(d_, False);
}

void XRecorder::pump(std::chrono::milliseconds wait) {
  XFlush(d_);
  // Events Xlib has already read sit in its queue, where poll() on the socket would not see them
  // and would wait in vain.
  if (!XPending(d_)) {
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(wait.count()));
  }
  while (XPending(d_)) {
    XEvent e;
    XNextEvent(d_, &e);
    switch (e.type) {
      case KeyPress:
      case KeyRelease: events_.push_back({e.type, e.xkey.keycode, e.xkey.x_root, e.xkey.y_root}); break;
      case ButtonPress:
      case ButtonRelease:
        events_.push_back({e.type, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
        break;
      case MotionNotify: events_.push_back({e.type, 0, e.xmotion.x_root, e.xmotion.y_root}); break;
    }
  }
}

// Waits for at least count key and button events, but returns all that came, so a surplus event
// fails the comparison. After the timeout it returns what there is. Motion is neither counted nor
// returned, but is dropped with the rest.
std::vector<XEventRecord> XRecorder::take(size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto counted = [&] {
    size_t n = 0;
    for (const auto& e : events_) n += e.type != MotionNotify;
    return n;
  };
  while (counted() < count && std::chrono::steady_clock::now() < deadline) pump(std::chrono::milliseconds(50));
  // Anything extra that is already on its way.
  XSync(d_, False);
  pump(std::chrono::milliseconds(0));
  std::vector<XEventRecord> out;
  for (const auto& e : events_)
    if (e.type != MotionNotify) out.push_back(e);
  events_.clear();
  return out;
}

bool XRecorder::wait_pointer_at(int x, int y) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pump(std::chrono::milliseconds(50));
    // The record catches a position the pointer has already left.
    for (const auto& e : events_)
      if (e.type == MotionNotify && e.x_root == x && e.y_root == y) {
        events_.clear();
        return true;
      }
    Window r, c;
    int rx, ry, wx, wy;
    unsigned m;
    // Covers a pointer that is already there, for which no motion event need come.
    if (XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m) && rx == x && ry == y) {
      events_.clear();
      return true;
    }
  }
  return false;
}

std::vector<unsigned> XRecorder::keys_down() {
  char map[32];
  XQueryKeymap(d_, map);
  std::vector<unsigned> out;
  // One bit per key code, lowest bit first: code 38 is bit 6 of byte 4. The result is in ascending
  // order.
  for (unsigned k = 0; k < 256; ++k)
    if (map[k / 8] & (1 << (k % 8))) out.push_back(k);
  return out;
}

unsigned XRecorder::button_mask() {
  Window r, c;
  int rx, ry, wx, wy;
  unsigned m = 0;
  XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
  // The mask also holds modifier keys such as Shift, which are left out here.
  return m & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

}  // namespace tqv_test
