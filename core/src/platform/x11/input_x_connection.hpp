// An owned Xlib connection for the input, window-probe, screen-state and
// wallpaper pieces. Each piece keeps its own connection under its own mutex,
// so none of them shares a Display* across threads.
#pragma once

#include <memory>
#include <string>

// Xlib's Display, declared here so that no header of ours drags in Xlib and
// its macros (None, Status, ...).
struct _XDisplay;

namespace tqv_core::platform::x11 {

struct XConnectionCloser {
  void operator()(_XDisplay* d) const;
};
using XConnection = std::unique_ptr<_XDisplay, XConnectionCloser>;

// Opens the named display ("" means $DISPLAY); null when it cannot be opened.
// X errors on these connections (a window that vanished between two calls)
// are swallowed instead of ending the process; errors on other connections
// go to the handler that was installed before.
XConnection open_x_connection(const std::string& name);

// Collects the X errors of one of our connections between its creation and
// code() (both sync with the server). Not for use by two threads at once on
// the same connection; each piece holds its connection's mutex anyway.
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
