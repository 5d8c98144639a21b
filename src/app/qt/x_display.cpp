// Kept apart: Xlib's macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace farlin_remote_lib::qt {

bool x_display_available() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace farlin_remote_lib::qt
