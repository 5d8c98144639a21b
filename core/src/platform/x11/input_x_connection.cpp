/*
 * Opens and closes Xlib connections and routes X errors through one process-wide handler. Opened
 * connections are listed in shared state: the handler swallows their errors and passes others to
 * the handler installed before. A trap adds an entry for its connection, which the handler fills
 * with the first error code.
 */
#include "platform/x11/input_x_connection.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tqv_core::platform::x11 {
namespace {

std::mutex g_mutex;
std::vector<Display*> g_ours;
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
    if (std::find(g_ours.begin(), g_ours.end(), d) != g_ours.end()) return 0;
    previous = g_previous;
  }
  return previous ? previous(d, e) : 0;
}

}  // namespace

void XConnectionCloser::operator()(Display* d) const {
  if (!d) return;
  {
    std::lock_guard lock(g_mutex);
    g_ours.erase(std::remove(g_ours.begin(), g_ours.end(), d), g_ours.end());
  }
  // Closing syncs with the server and can run on_x_error, which takes g_mutex, so the lock must be
  // released by now.
  XCloseDisplay(d);
}

void XFreeDeleter::operator()(void* p) const {
  if (p) XFree(p);
}

XErrorTrap::XErrorTrap(Display* d) : d_(d) {
  // Flushes out errors of earlier requests before the entry exists, so they are not counted
  // against this trap.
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

XConnection open_x_connection(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  std::lock_guard lock(g_mutex);
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_x_error);
    g_installed = true;
  }
  g_ours.push_back(d);
  return XConnection(d);
}

}  // namespace tqv_core::platform::x11
