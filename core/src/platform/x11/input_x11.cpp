/*
 * Turns remote input events into XTest requests on an X connection opened at first use. The
 * planner translates an event into actions, and execute sends them under x_mutex_, which also
 * guards the connection. Refusals go to a shared warning instead of the caller.
 */
#include "platform/x11/input_x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>

#include "input/key_table.hpp"
#include "input/refused_warning.hpp"

namespace tqv_core::platform::x11 {
namespace {

// Merges several lambdas into one visitor, so that std::visit picks the one matching the action's
// type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

X11InputInjector::X11InputInjector(std::string display_name, DisplayLookup lookup)
    : display_name_(std::move(display_name)), lookup_(std::move(lookup)) {}

// Releases keys and buttons the planner still counts as held, so that none stays down on the host.
X11InputInjector::~X11InputInjector() {
  if (planner_.holds_anything()) release_all();
}

// The caller must hold x_mutex_. A non-null result also means that XTest is available. After a
// failed open x_ stays null, so the next call tries again.
_XDisplay* X11InputInjector::connection() {
  if (!x_) {
    x_ = open_x_display(display_name_);
    if (!x_) {
      input::refused_input_warning().refused("brak połączenia z serwerem X");
      return nullptr;
    }
    int event_base, error_base, major, minor;
    xtest_ = XTestQueryExtension(x_.get(), &event_base, &error_base, &major, &minor);
    XDisplayKeycodes(x_.get(), &min_keycode_, &max_keycode_);
  }
  if (!xtest_) {
    input::refused_input_warning().refused("serwer X nie ma rozszerzenia XTest");
    return nullptr;
  }
  return x_.get();
}

void X11InputInjector::inject(uint32_t display, const InputEvent& event) {
  std::optional<DisplayInfo> target;
  // Only a move needs the display's geometry, because its position is a fraction of the display.
  if (std::holds_alternative<MouseMove>(event) && lookup_) target = lookup_(display);
  execute(planner_.plan(event, target));
}

void X11InputInjector::release_all() { execute(planner_.release_all()); }

void X11InputInjector::execute(const std::vector<input::Action>& actions) {
  // Nothing to send, so no connection is opened for it.
  if (actions.empty()) return;
  std::lock_guard lock(x_mutex_);
  Display* d = connection();
  if (!d) return;
  for (const auto& action : actions) {
    int ok = std::visit(
        Overload{
            [&](const input::PointerTo& p) { return XTestFakeMotionEvent(d, DefaultScreen(d), p.x, p.y, CurrentTime); },
            [&](const input::ButtonAction& b) { return XTestFakeButtonEvent(d, b.button, b.down, CurrentTime); },
            [&](const input::KeyAction& k) {
              uint32_t code = input::evdev_to_x_keycode(k.evdev);
              // A key code outside the server's range would raise an X error.
              if (code < static_cast<uint32_t>(min_keycode_) || code > static_cast<uint32_t>(max_keycode_)) return 0;
              return XTestFakeKeyEvent(d, code, k.down, CurrentTime);
            },
        },
        action);
    // One refused action does not stop the rest, so later releases are still sent.
    if (!ok) input::refused_input_warning().refused("serwer X odrzucił zdarzenie");
  }
  // Xlib buffers requests; without the flush the events could wait there until some later call.
  XFlush(d);
}

std::optional<std::pair<int, int>> X11InputInjector::pointer() {
  std::lock_guard lock(x_mutex_);
  if (!x_) x_ = open_x_display(display_name_);
  Display* d = x_.get();
  if (!d) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // Fails when the pointer is on another screen of the server.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return std::pair{rx, ry};
}

void X11InputInjector::wake_display() {
  std::lock_guard lock(x_mutex_);
  Display* d = connection();
  if (!d) return;
  int event_base, error_base;
  if (DPMSQueryExtension(d, &event_base, &error_base) && DPMSCapable(d)) DPMSForceLevel(d, DPMSModeOn);
  XResetScreenSaver(d);
  // One pixel to the right and back, so the server sees activity.
  XTestFakeRelativeMotionEvent(d, 1, 0, CurrentTime);
  XTestFakeRelativeMotionEvent(d, -1, 0, CurrentTime);
  XFlush(d);
}

}  // namespace tqv_core::platform::x11
