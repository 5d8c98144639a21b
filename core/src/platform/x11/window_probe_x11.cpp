/*
 * Finds the top-level window a remote input event would land on and tells whether it belongs to
 * this process, to root or another user, or to neither. probe() first settles the target display
 * or the pointer position through its callbacks, then locks the X connection, asks the server for
 * the window and hands it to window_info(). Two caches save work there: window facts under the X
 * lock, and process ownership under a lock of its own. A step that fails ends in none().
 */
#include "platform/x11/window_probe_x11.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstring>
#include <deque>
#include <fmt/format.h>

#include "input/pointer_map.hpp"

namespace tqv_core::platform::x11 {
namespace {

constexpr auto kElevationTtl = std::chrono::seconds(10);
constexpr size_t kTitleChars = 128;

// One property as raw data; empty when absent or of another type.
std::string property(Display* d, Window w, Atom name, Atom type, int* format = nullptr) {
  Atom actual = None;
  int fmt = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length of 4096 counts 32-bit units, so at most 16 KiB of a property is read and a longer
  // one is cut off there.
  if (XGetWindowProperty(d, w, name, 0, 4096, False, type, &actual, &fmt, &items, &after, &data) != Success)
    return {};
  XPtr<unsigned char> owner(data);
  if (!data || (type != AnyPropertyType && actual != type)) return {};
  if (format) *format = fmt;
  // Xlib returns format 32 items as C longs, not as 4-byte values: on a 64-bit system a single pid
  // gives items = 1 and 8 bytes of data.
  size_t unit = fmt == 32 ? sizeof(long) : fmt / 8;
  return std::string(reinterpret_cast<char*>(data), items * unit);
}

bool has_wm_state(Display* d, Window w) {
  Atom wm_state = XInternAtom(d, "WM_STATE", False);
  Atom actual = None;
  int fmt = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of zero asks for the property's type without its contents. The type stays None when
  // the property is absent or the request fails.
  XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &actual, &fmt, &items, &after, &data);
  XPtr<unsigned char> owner(data);
  return actual != None;
}

std::vector<Window> children(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return {};
  XPtr<Window> owner(kids);
  return std::vector<Window>(kids, kids + n);
}

// The window carrying WM_STATE at or below a top-level window (the client
// inside a window manager's frame); the top-level itself without one.
Window client_window(Display* d, Window top) {
  std::deque<Window> queue{top};
  // The search goes breadth first, so the WM_STATE window nearest the top wins. The cap of 256
  // windows bounds the round trips spent on a client with a huge window tree.
  for (int visited = 0; !queue.empty() && visited < 256; ++visited) {
    Window w = queue.front();
    queue.pop_front();
    if (has_wm_state(d, w)) return w;
    for (Window c : children(d, w)) queue.push_back(c);
  }
  return top;
}

// The child of the root that holds the window.
Window top_level(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (int depth = 0; w && w != root && depth < 64; ++depth) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return 0;
    XPtr<Window> owner(kids);
    // The climb ends one step below the root. The root itself, a failed query or a window more
    // than 64 levels deep gives 0, which the caller treats as no window.
    if (parent == r) return w;
    w = parent;
  }
  return 0;
}

// Valid UTF-8 with every bad byte replaced by U+FFFD, at most `limit`
// characters: window titles are whatever their clients stored.
std::string clean_utf8(std::string_view in, size_t limit) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < in.size() && chars < limit; ++chars) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters.
      uint32_t cp = c & (0xFF >> (len + 1));
      // Each continuation byte adds six bits: C5 82 starts with 0x05 and becomes 0x142, which
      // passes the two-byte minimum of 0x80. C0 80 becomes 0 and is refused as overlong.
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so decoding can resume at the next valid character. A three-byte
      // character cut to two bytes at the end gives two replacement characters, and both count
      // towards the limit.
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::string title_of(Display* d, Window w) {
  std::string title = property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
  // The older WM_NAME may be in any encoding and is not converted: a Latin-1 letter such as E9 on
  // its own comes out as U+FFFD.
  if (title.empty()) title = property(d, w, XA_WM_NAME, AnyPropertyType);
  return clean_utf8(title, kTitleChars);
}

}  // namespace

std::optional<uid_t> proc_owner(uint32_t pid) {
  struct stat st {};
  if (pid == 0 || stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

ProcessIdentity ProcessIdentity::current() {
  return {static_cast<uint32_t>(getpid()), geteuid(), geteuid() == 0};
}

X11WindowProbe::X11WindowProbe(std::string display_name, DisplayLookup lookup, ProcessIdentity self,
                               OwnerLookup owner, Clock clock, PointerLookup pointer)
    : display_name_(std::move(display_name)),
      lookup_(std::move(lookup)),
      self_(self),
      owner_(std::move(owner)),
      clock_(std::move(clock)),
      pointer_(std::move(pointer)) {}

_XDisplay* X11WindowProbe::connection() {
  if (!x_) x_ = open_x_display(display_name_);
  return x_.get();
}

bool X11WindowProbe::elevated_pid(uint32_t pid) {
  std::lock_guard lock(cache_mutex_);
  auto now = clock_();
  auto it = cache_.find(pid);
  if (it != cache_.end() && (it->second.second > now || now - it->second.second < kElevationTtl))
    return it->second.first;
  // A process whose owner cannot be read counts as elevated.
  auto uid = owner_(pid);
  // With an own uid of 1000, a process of uid 1000 is not elevated, while one of uid 0 or 1001 is.
  // When this process is root, root's windows are marked too, but probe() then disregards the
  // mark.
  bool elevated = !uid || *uid == 0 || *uid != self_.uid;
  cache_[pid] = {elevated, now};
  return elevated;
}

std::optional<WindowInfo> X11WindowProbe::window_info(unsigned long window) {
  Display* d = x_.get();
  if (!d || !window) return std::nullopt;
  auto now = clock_();
  std::optional<WindowInfo> info;
  auto hit = facts_.find(window);
  if (hit != facts_.end() && hit->second.second <= now && now - hit->second.second < kFactsTtl) {
    info = hit->second.first;
  } else {
    info = read_window_info(window);
    // The map is emptied as a whole once it holds 64 windows; the price is one fresh read for each
    // window still in use.
    if (facts_.size() >= kFactsKept) facts_.clear();
    // A result of none is stored as well, so moving over a window without a pid does not repeat
    // the full read each time.
    facts_[window] = {info, now};
  }
  // The cached facts leave the elevated flag unset. It is filled in on the returned copy, because
  // ownership has its own cache with a longer lifetime.
  if (info) info->elevated = elevated_pid(info->pid);
  return info;
}

std::optional<WindowInfo> X11WindowProbe::read_window_info(unsigned long window) {
  Display* d = x_.get();
  Window top = top_level(d, window);
  if (!top) return std::nullopt;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, top, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  Window client = client_window(d, top);
  int fmt = 0;
  std::string pid_data = property(d, client, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, &fmt);
  if (fmt != 32 || pid_data.size() < sizeof(long)) return std::nullopt;
  long pid = 0;
  std::memcpy(&pid, pid_data.data(), sizeof(long));
  // The range is checked before the value is narrowed to 32 bits; otherwise an oversized value set
  // by a client could turn into another process's pid.
  if (pid <= 0 || pid > 0xFFFFFFFFL) return std::nullopt;
  WindowInfo info;
  info.pid = static_cast<uint32_t>(pid);
  info.title = title_of(d, client);
  return info;
}

WindowProbe X11WindowProbe::probe(uint32_t display, const InputEvent& event) {
  std::optional<DisplayInfo> target;
  if (std::holds_alternative<MouseMove>(event)) {
    if (lookup_) target = lookup_(display);
    if (!target) return WindowProbe::none();
  }
  // Asked before this probe's lock: the lookup takes the injector's.
  std::optional<std::pair<int, int>> pointer;
  const bool at_pointer = std::holds_alternative<MouseButton>(event) || std::holds_alternative<Wheel>(event);
  if (at_pointer && pointer_) {
    pointer = pointer_();
    // A configured lookup that has no answer ends the probe. There is no fallback to this
    // connection's own view of the pointer, which is used just when no lookup was given.
    if (!pointer) return WindowProbe::none();
  }
  std::lock_guard lock(x_mutex_);
  Display* d = connection();
  if (!d) return WindowProbe::none();
  Window root = DefaultRootWindow(d);
  Window window = 0;
  std::string label;
  if (auto* m = std::get_if<MouseMove>(&event)) {
    auto p = input::display_pixel(*target, m->x, m->y);
    int rx = 0, ry = 0;
    // Translating from the root to the root leaves the point as it is; the call is made for its
    // last result, the mapped child of the root at that point.
    if (!XTranslateCoordinates(d, root, root, p.x, p.y, &rx, &ry, &window)) return WindowProbe::none();
    label = fmt::format("({},{})", p.x, p.y);
  } else if (std::holds_alternative<Key>(event)) {
    int revert = 0;
    XGetInputFocus(d, &window, &revert);
    // PointerRoot is a special focus value, not a window: keys then go to whatever lies under the
    // pointer, so that window is looked up instead.
    if (window == PointerRoot) {
      Window r = 0;
      int rx, ry, wx, wy;
      unsigned int mask;
      XQueryPointer(d, root, &r, &window, &rx, &ry, &wx, &wy, &mask);
    } else if (window == root) {
      window = 0;
    }
    label = "pierwszy plan";
  } else if (pointer) {
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(d, root, root, pointer->first, pointer->second, &rx, &ry, &window))
      return WindowProbe::none();
    label = fmt::format("({},{})", pointer->first, pointer->second);
  } else {
    Window r = 0;
    int rx = 0, ry = 0, wx, wy;
    unsigned int mask;
    if (!XQueryPointer(d, root, &r, &window, &rx, &ry, &wx, &wy, &mask)) return WindowProbe::none();
    label = fmt::format("({},{})", rx, ry);
  }
  auto info = window_info(window);
  if (!info) return WindowProbe::none();
  if (info->pid == self_.pid) return WindowProbe::own(fmt::format("{}: pid {} '{}'", label, info->pid, info->title));
  // Moving over an elevated window is not reported, but clicks, wheel turns and keys are. The test
  // for the own process comes first, so its windows are reported as own for moves too.
  if (!std::holds_alternative<MouseMove>(event) && info->elevated && !self_.elevated)
    return WindowProbe::elevated(fmt::format("{}: pid {} '{}' (administrator)", label, info->pid, info->title));
  return WindowProbe::none();
}

}  // namespace tqv_core::platform::x11
