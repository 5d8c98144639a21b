/*
 * Opens Xlib connections and sorts the process-wide X error callback by connection: an error on a
 * registered connection raises its counter and, under a trap, leaves its code there, while one on
 * an unregistered connection goes to the earlier handler. Counters and traps share one mutex. The
 * handler takes that mutex and runs inside Xlib calls such as XSync, so XSync has to come before
 * the lock, or the thread would block on itself.
 */
#include "platform/x11/x_display.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tqv_core::platform::x11 {

namespace {

std::mutex g_mutex;
// Errors per connection of ours.
std::map<Display*, unsigned long> g_errors;
// First error code per trapped connection.
std::vector<std::pair<Display*, int>> g_trapped;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_x_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mutex);
    for (auto& [display, code] : g_trapped)
      if (display == d && code == 0) code = e->error_code;
    auto it = g_errors.find(d);
    if (it != g_errors.end()) {
      ++it->second;
      return 0;
    }
    previous = g_previous;
  }
  // Connections of other parts of the program keep their own handling.
  return previous ? previous(d, e) : 0;
}

}  // namespace

void XDisplayCloser::operator()(Display* d) const {
  if (!d) return;
  {
    std::lock_guard lock(g_mutex);
    g_errors.erase(d);
  }
  XCloseDisplay(d);
}

XDisplayPtr open_x_display(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  std::lock_guard lock(g_mutex);
  // Xlib keeps one handler per process; setting it again would hand back on_x_error as the
  // previous handler, which would then call itself.
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_x_error);
    g_installed = true;
  }
  g_errors[d] = 0;
  return XDisplayPtr(d);
}

unsigned long x_error_count(Display* d) {
  std::lock_guard lock(g_mutex);
  auto it = g_errors.find(d);
  return it == g_errors.end() ? 0 : it->second;
}

XErrorTrap::XErrorTrap(Display* d) : d_(d) {
  // Errors of earlier requests arrive here, before the entry exists, so this trap is not charged
  // with them.
  XSync(d_, False);
  std::lock_guard lock(g_mutex);
  g_trapped.emplace_back(d_, 0);
}

XErrorTrap::~XErrorTrap() {
  XSync(d_, False);
  std::lock_guard lock(g_mutex);
  for (auto it = g_trapped.begin(); it != g_trapped.end(); ++it)
    if (it->first == d_) {
      g_trapped.erase(it);
      break;
    }
}

int XErrorTrap::code() {
  XSync(d_, False);
  std::lock_guard lock(g_mutex);
  for (auto& [display, code] : g_trapped)
    if (display == d_) return code;
  return 0;
}

void XFreeDeleter::operator()(void* p) const {
  if (p) XFree(p);
}

}  // namespace tqv_core::platform::x11
