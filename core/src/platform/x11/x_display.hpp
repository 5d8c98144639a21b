// An owned Xlib connection for the display, mode and capture code. X errors
// on these connections are counted instead of ending the process, so a
// request that fails (a grab outside a screen that just shrank) is seen by
// its caller as a failure.
#pragma once

#include <memory>
#include <string>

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

}  // namespace tqv_core::platform::x11
