/*
 * Lists RandR monitors and reads or changes the mode of the output behind one. Each mode call
 * looks its monitor up afresh by name, from monitor to output to CRTC, so nothing but the
 * connection is kept between calls. A change goes through apply, which resizes the X screen around
 * the CRTC change and turns X errors into a return code. Public methods hold the backend's mutex
 * while they use the connection.
 */
#include "platform/x11/x_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "log/log.hpp"

namespace tqv_core::platform::x11 {

namespace {

constexpr const char* kTarget = "tqv_core::platform";

// The deleters need no null check, since unique_ptr does not call them for a null pointer.
struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
struct MonitorsFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputFree>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

// Monitor objects came with RandR 1.5, so a server that reports 1.4 gives false here. The whole
// screen is then listed as one display named "screen", for which find_target finds nothing and no
// mode can be read or set.
bool has_monitors(Display* d) {
  int ev, err, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &ev, &err) || !XRRQueryVersion(d, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

std::string atom_name(Display* d, Atom a) {
  char* s = XGetAtomName(d, a);
  std::string out = s ? s : "";
  if (s) XFree(s);
  return out;
}

struct Monitor {
  DisplayInfo info;
  std::vector<RROutput> outputs;
};

std::vector<Monitor> monitors(Display* d) {
  std::vector<Monitor> out;
  if (!d) return out;
  Window root = DefaultRootWindow(d);
  if (!has_monitors(d)) {
    Screen* s = DefaultScreenOfDisplay(d);
    out.push_back({DisplayInfo{"screen", 0, 0, WidthOfScreen(s), HeightOfScreen(s)}, {}});
    return out;
  }
  int n = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> list(XRRGetMonitors(d, root, True, &n));
  for (int i = 0; list && i < n; ++i) {
    const XRRMonitorInfo& m = list.get()[i];
    // Right and bottom are exclusive edges: a monitor at x 1920 that is 1280 wide gets right =
    // 3200. The output ids are copied because the array belongs to the list, which is freed on
    // return.
    Monitor mon{DisplayInfo{atom_name(d, m.name), m.x, m.y, m.x + m.width, m.y + m.height}, {}};
    for (int k = 0; k < m.noutput; ++k) mon.outputs.push_back(m.outputs[k]);
    out.push_back(std::move(mon));
  }
  return out;
}

const XRRModeInfo* mode_info(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

// The output and CRTC behind a monitor; the monitor's first output that
// drives a CRTC.
struct Target {
  Resources res;
  RROutput output = 0;
  OutputInfo output_info;
  CrtcInfo crtc_info;
  RRCrtc crtc = 0;
  DisplayInfo monitor;
};

// Empty without a connection, without RandR 1.5 or when no monitor bears the name, so callers can
// pass connection() unchecked. In a returned Target, res is set, but output_info and crtc_info may
// be null and must be tested before use.
std::optional<Target> find_target(Display* d, const std::string& device) {
  if (!d || !has_monitors(d)) return std::nullopt;
  for (auto& m : monitors(d)) {
    if (m.info.device_name != device) continue;
    Target t;
    t.monitor = m.info;
    // The Current variant returns what the server already knows and does not make it probe the
    // hardware again, which can be slow.
    t.res.reset(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
    if (!t.res) return std::nullopt;
    for (RROutput o : m.outputs) {
      OutputInfo info(XRRGetOutputInfo(d, t.res.get(), o));
      if (!info) continue;
      t.output = o;
      t.crtc = info->crtc;
      if (info->crtc) t.crtc_info.reset(XRRGetCrtcInfo(d, t.res.get(), info->crtc));
      t.output_info = std::move(info);
      return t;
    }
    return t;  // a monitor without an output (set by hand)
  }
  return std::nullopt;
}

bool sideways(Rotation r) { return r & (RR_Rotate_90 | RR_Rotate_270); }

// Gives the size as seen on the desktop: a 1920x1080 mode on a CRTC rotated by 90 degrees comes
// out as 1080x1920.
std::optional<DisplayMode> crtc_mode(const Target& t) {
  if (!t.crtc_info || !t.crtc_info->mode) return std::nullopt;
  const XRRModeInfo* mi = mode_info(t.res.get(), t.crtc_info->mode);
  if (!mi) return std::nullopt;
  if (sideways(t.crtc_info->rotation)) return DisplayMode{mi->height, mi->width};
  return DisplayMode{mi->width, mi->height};
}

// The screen's size as the server has it now. Xlib's DisplayWidth is the size
// when the connection was opened and is not updated by our own changes, so a
// second change on one connection would work from a size long gone.
std::pair<int, int> screen_size(Display* d) {
  Window root_ret;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, DefaultRootWindow(d), &root_ret, &x, &y, &w, &h, &border, &depth)) {
    return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

std::string x_error_text(Display* d, int code) {
  char text[160] = {};
  XGetErrorText(d, code, text, sizeof text);
  return text;
}

// Sets the mode on the monitor's CRTC, keeping its position, rotation and outputs. Example: beside
// a 1920x1080 display, a target at x 1920 goes from 1920x1080 to 2560x1440. Then right = 4480 and
// bottom = 1440, so the 3840x1080 screen grows first. Going to 1280x720 instead gives 3200x1080,
// and the screen shrinks only after the CRTC has changed.
int apply(Display* d, Target& t, RRMode mode, const XRRModeInfo& mi) {
  if (!t.crtc_info) return kModeBadParam;
  const bool side = sideways(t.crtc_info->rotation);
  const int w = static_cast<int>(side ? mi.height : mi.width);
  const int h = static_cast<int>(side ? mi.width : mi.height);

  // The screen must hold every CRTC: grow it before, shrink it after.
  int right = t.crtc_info->x + w, bottom = t.crtc_info->y + h;
  for (int i = 0; i < t.res->ncrtc; ++i) {
    // The target's old size must not count, or the screen could never shrink with it. The other
    // CRTCs report width and height with rotation already applied, so these need no swap.
    if (t.res->crtcs[i] == t.crtc) continue;
    CrtcInfo other(XRRGetCrtcInfo(d, t.res.get(), t.res->crtcs[i]));
    if (!other || !other->mode) continue;
    right = std::max(right, other->x + static_cast<int>(other->width));
    bottom = std::max(bottom, other->y + static_cast<int>(other->height));
  }
  Window root = DefaultRootWindow(d);
  int scr = DefaultScreen(d);
  // The physical size keeps the density the connection saw at its opening
  // (pixels and millimetres of that moment belong together).
  const int open_w = DisplayWidth(d, scr), open_h = DisplayHeight(d, scr);
  // Without a usable reference the size is worked out at 96 dpi, 25.4 mm to the inch: 1920 px
  // gives 508 mm.
  auto mm = [](int px, int ref_px, int ref_mm) { return ref_px > 0 && ref_mm > 0 ? px * ref_mm / ref_px : px * 254 / 960; };
  auto resize = [&](int sw, int sh) {
    XRRSetScreenSize(d, root, sw, sh, mm(sw, open_w, DisplayWidthMM(d, scr)), mm(sh, open_h, DisplayHeightMM(d, scr)));
  };

  XErrorTrap trap(d);
  // With the server grabbed, no other client can alter the screen between reading its size and the
  // last resize.
  XGrabServer(d);
  auto [cur_w, cur_h] = screen_size(d);
  if (right > cur_w || bottom > cur_h) {
    cur_w = std::max(right, cur_w);
    cur_h = std::max(bottom, cur_h);
    resize(cur_w, cur_h);
  }
  Status st = XRRSetCrtcConfig(d, t.res.get(), t.crtc, CurrentTime, t.crtc_info->x, t.crtc_info->y, mode,
                               t.crtc_info->rotation, t.crtc_info->outputs, t.crtc_info->noutput);
  if (st == RRSetConfigSuccess && (right != cur_w || bottom != cur_h)) resize(right, bottom);
  XUngrabServer(d);
  // XRRSetScreenSize returns no status, so its failure shows only as an X error. The sync in
  // code() waits for such errors and also sends the ungrab still sitting in the buffer.
  const int error = trap.code();
  if (error != 0) {
    TQV_WARN(kTarget, "XRandR: tryb {}x{}: {} (blad X {})", w, h, x_error_text(d, error), error);
    return kModeFailed;
  }
  if (st != RRSetConfigSuccess) {
    TQV_WARN(kTarget, "XRandR: tryb {}x{}: serwer odmowil ({})", w, h, static_cast<int>(st));
    return kModeFailed;
  }
  return 0;
}

}  // namespace

std::vector<DisplayInfo> enumerate_monitors(Display* d) {
  std::vector<DisplayInfo> out;
  for (auto& m : monitors(d)) out.push_back(std::move(m.info));
  return out;
}

XModeBackend::XModeBackend(std::string display_name) : name_(std::move(display_name)) {}

// Opens on first use; after a failed attempt display_ stays null, so the next call tries again.
Display* XModeBackend::connection() {
  if (!display_) display_ = open_x_display(name_);
  return display_.get();
}

std::vector<DisplayInfo> XModeBackend::enumerate() {
  std::lock_guard lock(mutex_);
  Display* d = connection();
  if (!d) return {};
  auto list = enumerate_monitors(d);
  return list;
}

std::optional<DisplayMode> XModeBackend::current_mode(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto t = find_target(connection(), device);
  if (!t) return std::nullopt;
  if (auto m = crtc_mode(*t)) return m;
  if (!t->output) {
    // A monitor set by hand has no mode of its own; its size stands for it.
    return DisplayMode{static_cast<uint32_t>(t->monitor.right - t->monitor.left),
                       static_cast<uint32_t>(t->monitor.bottom - t->monitor.top)};
  }
  return std::nullopt;
}

// Sizes come in the output's order and unrotated. Modes that differ only in refresh rate give
// equal entries, as duplicates are not removed.
std::vector<DisplayMode> XModeBackend::list_modes(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto t = find_target(connection(), device);
  std::vector<DisplayMode> out;
  if (!t || !t->output_info) return out;
  for (int i = 0; i < t->output_info->nmode; ++i)
    if (const XRRModeInfo* mi = mode_info(t->res.get(), t->output_info->modes[i])) out.push_back({mi->width, mi->height});
  return out;
}

int XModeBackend::change_mode(const std::string& device, const DisplayMode& mode, bool letterbox) {
  // X has no centred fixed-output scaling to ask for; the caller then makes
  // the plain change.
  if (letterbox) return kModeBadParam;
  std::lock_guard lock(mutex_);
  Display* d = connection();
  auto t = find_target(d, device);
  if (!t || !t->output_info) return kModeBadParam;
  // Only the size is compared, so among modes that differ in refresh rate the first in the
  // output's list wins.
  for (int i = 0; i < t->output_info->nmode; ++i) {
    const XRRModeInfo* mi = mode_info(t->res.get(), t->output_info->modes[i]);
    if (mi && mi->width == mode.width && mi->height == mode.height) return apply(d, *t, mi->id, *mi);
  }
  return kModeBadMode;
}

int XModeBackend::restore_mode(const std::string& device, const std::optional<DisplayMode>& original) {
  if (original) return change_mode(device, *original, false);
  // The lock is confined to this block because change_mode takes the same non-recursive mutex;
  // calling it with the lock held would deadlock.
  DisplayMode preferred;
  {
    std::lock_guard lock(mutex_);
    auto t = find_target(connection(), device);
    if (!t || !t->output_info) return kModeBadParam;
    if (t->output_info->npreferred < 1 || t->output_info->nmode < 1) return kModeBadMode;
    // RandR puts an output's preferred modes at the front of its list, so with npreferred at least
    // 1 the first entry is a preferred one.
    const XRRModeInfo* mi = mode_info(t->res.get(), t->output_info->modes[0]);
    if (!mi) return kModeBadMode;
    preferred = {mi->width, mi->height};
  }
  return change_mode(device, preferred, false);
}

}  // namespace tqv_core::platform::x11
