// An owned Xlib connection for the display, mode, capture, input, window-probe,
// screen-state and wallpaper code. Each piece keeps its own connection under
// its own mutex, so none of them shares a Display* across threads. X errors on
// these connections (a grab outside a screen that just shrank, a window that
// vanished between two calls) are counted instead of ending the process, so
// the failing request is seen by its caller as a failure; errors on other
// connections go to the handler that was installed before.
#pragma once

#include <memory>
#include <string>

// Xlib's Display, declared here so that no header of ours drags in Xlib and
// its macros (None, Status, ...).
struct _XDisplay;

namespace tqv_core::platform::x11 {

struct XDisplayCloser {
  void operator()(_XDisplay* d) const;
};
using XDisplayPtr = std::unique_ptr<_XDisplay, XDisplayCloser>;

// "" means $DISPLAY; null when it cannot be opened.
XDisplayPtr open_x_display(const std::string& name);

// X errors seen on the connection since it was opened.
unsigned long x_error_count(_XDisplay* d);

// Collects the X errors of one connection between its creation and code()
// (both sync with the server). Not for use by two threads at once on the same
// connection; each piece holds its connection's mutex anyway.
class XErrorTrap {
 public:
  explicit XErrorTrap(_XDisplay* d);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // The first error's code since the trap was set, 0 for none.
  int code();

 private:
  _XDisplay* d_;
};

// Frees memory Xlib handed out.
struct XFreeDeleter {
  void operator()(void* p) const;
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace tqv_core::platform::x11
