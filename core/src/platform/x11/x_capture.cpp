/*
 * Delivers the picture of one monitor and the pointer over it from an X server, in two ways. The
 * duplication source keeps an image in shared memory and, told by DAMAGE which areas were
 * repainted, refreshes just those or the whole; acquire() must succeed before copy_image() or
 * image_view() has something to give. The simpler surface copies the whole monitor on each grab
 * and paints the pointer in. XCaptureBackend owns the connection and a flag marking it dead, and
 * lends both to its sources, which must not outlive it. A lost connection or a changed screen ends
 * a duplication with an error.
 */
#include "platform/x11/x_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "platform/x11/x_monitors.hpp"

namespace tqv_core::platform::x11 {

namespace {

// Totals for the whole process, added up over all duplication sources. They are atomic because
// captures can run on several threads.
std::atomic<uint64_t> g_grabs{0};
std::atomic<uint64_t> g_grabbed_pixels{0};

// Damage over more rectangles than this, or over more than half of the
// display, is read with one copy of the whole display.
constexpr int kMaxDamageRects = 16;

// The pointer counts as resting after this long without motion; it is then
// looked at this often (its first motion shows up that much later).
constexpr auto kPointerIdleAfter = std::chrono::seconds(1);
constexpr auto kIdlePointerPoll = std::chrono::milliseconds(100);

struct DamageRect {
  int x = 0, y = 0, w = 0, h = 0;  // relative to the display
};

// The X server going away must not end the process: the connection is
// marked dead and the capture goes on reopening.
void on_io_exit(Display*, void* dead) { static_cast<std::atomic<bool>*>(dead)->store(true); }

// The pointer's position on the root window and its hotspot. The picture's top left corner lies at
// the position minus the hotspot.
struct Cursor {
  PointerShape shape;
  int root_x = 0, root_y = 0;
  int hot_x = 0, hot_y = 0;
};

// XFixes hands out premultiplied ARGB in longs; the pointer drawing wants
// straight BGRA.
std::optional<Cursor> read_cursor(Display* d) {
  XFixesCursorImage* ci = XFixesGetCursorImage(d);
  if (!ci) return std::nullopt;
  Cursor c;
  c.root_x = ci->x;
  c.root_y = ci->y;
  c.hot_x = ci->xhot;
  c.hot_y = ci->yhot;
  c.shape.type = PointerShape::Color;
  c.shape.width = ci->width;
  c.shape.height = ci->height;
  c.shape.pitch = ci->width * 4u;
  c.shape.buffer.resize(size_t{ci->width} * ci->height * 4);
  // The pixels are converted one by one, since each sits in the low 32 bits of a long that may be
  // 8 bytes wide.
  for (size_t i = 0; i < size_t{ci->width} * ci->height; ++i) {
    auto p = static_cast<uint32_t>(ci->pixels[i]);
    uint32_t a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    // Undoes the premultiplication: alpha 128 with red 64 gives 64 * 255 / 128 = 127. The cap at
    // 255 catches a colour larger than its alpha. Alpha 0 would divide by zero, and alpha 255
    // needs no change.
    if (a > 0 && a < 255) {
      r = std::min(255u, r * 255 / a);
      g = std::min(255u, g * 255 / a);
      b = std::min(255u, b * 255 / a);
    }
    uint8_t* o = &c.shape.buffer[i * 4];
    o[0] = static_cast<uint8_t>(b);
    o[1] = static_cast<uint8_t>(g);
    o[2] = static_cast<uint8_t>(r);
    o[3] = static_cast<uint8_t>(a);
  }
  XFree(ci);
  return c;
}

// Packs the rows tightly, leaving out padding at the end of the image's lines. The image must have
// 32 bits a pixel, which both callers check beforehand.
void copy_rows(const XImage* img, int w, int h, std::vector<uint8_t>& out) {
  out.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(&out[size_t(y) * w * 4], img->data + size_t(y) * img->bytes_per_line, size_t(w) * 4);
}

// The server refuses to read root window areas that reach past the screen. The size compared here
// is Xlib's local record, which acquire() updates when the screen changes.
bool within_screen(Display* d, const DisplayInfo& r) {
  Screen* s = DefaultScreenOfDisplay(d);
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top && r.right <= WidthOfScreen(s) &&
         r.bottom <= HeightOfScreen(s);
}

class XShmDuplication : public DuplicationSource {
 public:
  XShmDuplication(Display* d, const std::atomic<bool>& dead) : d_(d), dead_(dead) {}

  ~XShmDuplication() override {
    // Over a lost connection only the local memory can be released.
    if (!dead_.load()) {
      Window root = DefaultRootWindow(d_);
      if (damage_id_) XDamageDestroy(d_, damage_id_);
      if (region_) XFixesDestroyRegion(d_, region_);
      // The connection lives on for the next source, so event selections have to be switched off
      // explicitly; otherwise their events would keep arriving in its queue.
      XFixesSelectCursorInput(d_, root, 0);
      XRRSelectInput(d_, root, 0);
      if (attached_) XShmDetach(d_, &shm_);
      if (scratch_attached_) XShmDetach(d_, &scratch_shm_);
      XSync(d_, False);
    }
    if (image_) {
      // The pixels belong to the shared segment, not to the image, so the image gives them up
      // before it is destroyed. The segment itself is unmapped below.
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    if (scratch_shm_.shmaddr && scratch_shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(scratch_shm_.shmaddr);
  }

  std::expected<void, std::string> open(const DisplayInfo& display) {
    int ev, err, major, minor;
    Bool pixmaps;
    if (!XShmQueryVersion(d_, &major, &minor, &pixmaps)) return std::unexpected(std::string("no MIT-SHM"));
    if (!XDamageQueryExtension(d_, &damage_event_, &err)) return std::unexpected(std::string("no DAMAGE"));
    if (!XFixesQueryExtension(d_, &fixes_event_, &err)) return std::unexpected(std::string("no XFIXES"));
    // RANDR is optional: -1 means that screen changes are simply not watched. The three extensions
    // above are required.
    if (!XRRQueryExtension(d_, &randr_event_, &err)) randr_event_ = -1;
    (void)ev;

    // The monitor is looked up again by name, because the caller's rectangle may be older than the
    // present layout. Position and size come from this fresh entry.
    std::optional<DisplayInfo> found;
    for (auto& m : enumerate_monitors(d_))
      if (m.device_name == display.device_name) found = m;
    if (!found) return std::unexpected(fmt::format("no output named {}", display.device_name));
    if (!within_screen(d_, *found)) return std::unexpected(fmt::format("{} lies outside the screen", display.device_name));
    rect_ = *found;
    w_ = rect_.right - rect_.left;
    h_ = rect_.bottom - rect_.top;

    int scr = DefaultScreen(d_);
    Window root = DefaultRootWindow(d_);
    // X reports errors asynchronously. Comparing the error count before and after a sync shows
    // whether a request in between failed.
    unsigned long errors = x_error_count(d_);
    image_ = XShmCreateImage(d_, DefaultVisual(d_, scr), DefaultDepth(d_, scr), ZPixmap, nullptr, &shm_, w_, h_);
    if (!image_) return std::unexpected(std::string("XShmCreateImage"));
    // The copying code below counts on four bytes a pixel.
    if (image_->bits_per_pixel != 32) return std::unexpected(fmt::format("{} bits a pixel", image_->bits_per_pixel));
    shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * h_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return std::unexpected(fmt::format("shmget: {}", std::strerror(errno)));
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      image_->data = nullptr;
      return std::unexpected(fmt::format("shmat: {}", std::strerror(errno)));
    }
    shm_.readOnly = False;
    attached_ = XShmAttach(d_, &shm_);
    // XShmAttach merely queues the request. This sync makes the server act on it, so that a
    // refusal, for instance by a server on another machine, shows in the error count.
    XSync(d_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides let go
    if (!attached_ || x_error_count(d_) != errors) return std::unexpected(std::string("XShmAttach"));

    // The root covers all monitors, so damage on the others is reported too and sorted out in
    // take_damage(). One event comes when the damage stops being empty, and none follow until it
    // is subtracted.
    damage_id_ = XDamageCreate(d_, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d_, nullptr, 0);
    XFixesSelectCursorInput(d_, root, XFixesDisplayCursorNotifyMask);
    if (randr_event_ >= 0) XRRSelectInput(d_, root, RRScreenChangeNotifyMask);
    XSync(d_, False);
    if (x_error_count(d_) != errors) return std::unexpected(std::string("XDamageCreate"));
    return {};
  }

  uint32_t width() const override { return static_cast<uint32_t>(w_); }
  uint32_t height() const override { return static_cast<uint32_t>(h_); }

  std::expected<AcquiredFrame, std::string> acquire(std::chrono::milliseconds timeout) override {
    AcquiredFrame f;
    if (dead_.load()) return std::unexpected(std::string("connection to the X server lost"));
    bool damaged = false, cursor_changed = false, first_grab = false;
    if (first_) {
      // Like a fresh duplication, the first wait brings the whole picture.
      first_ = false;
      damaged = cursor_changed = first_grab = true;
    } else {
      // Waits only when nothing is queued: events Xlib has already read from the socket would not
      // wake poll().
      if (!XPending(d_)) {
        // X tells of damage and of a new pointer shape, but not of pointer
        // motion, which is polled after each wait. A pointer that has not
        // moved for a while is polled less often: a still screen then costs
        // a few wake-ups a second instead of one a frame.
        const auto now = std::chrono::steady_clock::now();
        const bool pointer_idle = now - last_motion_ >= kPointerIdleAfter;
        // With a timeout of 16 ms and a pointer at rest for a second, the wait grows to 100 ms,
        // longer than the caller asked for. Damage or a new pointer shape still ends it at once.
        const auto wait = pointer_idle ? std::max(timeout, kIdlePointerPoll) : timeout;
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(wait.count()));
      }
      // Draining the whole queue folds a burst of events into a single read of the screen.
      while (!dead_.load() && XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == damage_event_ + XDamageNotify) {
          damaged = true;
        } else if (ev.type == fixes_event_ + XFixesCursorNotify) {
          cursor_changed = true;
        } else if (randr_event_ >= 0 && ev.type == randr_event_ + RRScreenChangeNotify) {
          // Brings Xlib's record of the screen size up to date, which within_screen() needs when
          // the source is opened again. This source ends here, as its rectangle and image size may
          // no longer fit.
          XRRUpdateConfiguration(&ev);
          return std::unexpected(std::string("the screen changed"));
        }
      }
      if (dead_.load()) return std::unexpected(std::string("connection to the X server lost"));
      // Damage that lies wholly on other monitors does not count, and the image is then left
      // alone.
      if (damaged) damaged = take_damage();
    }

    if (first_grab) {
      // Damage reported before this copy is in it already.
      XDamageSubtract(d_, damage_id_, None, None);
    }
    if (damaged) {
      // An empty list here means that the whole display is to be read, not that there is nothing
      // to do.
      auto changed = first_grab || damage_.empty() ? grab_all() : grab_damage();
      if (!changed) return std::unexpected(changed.error());
      // Repaints that left the pixels as they were (a window drawing the
      // same picture again) are no new image.
      f.desktop_changed = *changed;
    }
    if (cursor_changed) {
      auto c = read_cursor(d_);
      // When the shape cannot be read, an empty one is passed on and the previous hotspot stays in
      // use.
      f.new_shape = c ? std::move(c->shape) : PointerShape{};
      if (c) {
        hot_x_ = c->hot_x;
        hot_y_ = c->hot_y;
      }
    }

    // The shape's corner moves with the pointer and with a new hotspot.
    Window root_ret, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    if (XQueryPointer(d_, DefaultRootWindow(d_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      // Relative to the monitor, so the values can be negative or past its size: with the
      // monitor's left edge at 1920, a pointer at 1900 and a hotspot of 4 give x = -24.
      int x = rx - hot_x_ - rect_.left, y = ry - hot_y_ - rect_.top;
      if (x != last_x_ || y != last_y_) {
        last_motion_ = std::chrono::steady_clock::now();
        last_x_ = x;
        last_y_ = y;
        f.pointer_moved = true;
        f.pointer_visible = true;
        f.pointer_x = x;
        f.pointer_y = y;
      }
    }
    return f;
  }

  bool copy_image(std::vector<uint8_t>& out) override {
    if (!have_image_) return false;
    copy_rows(image_, w_, h_, out);
    return true;
  }

  // The shared-memory image is ours between grabs: the server writes it
  // only inside XShmGetImage.
  std::optional<ImageView> image_view() override {
    if (!have_image_) return std::nullopt;
    const size_t stride = static_cast<size_t>(image_->bytes_per_line);
    // The view points straight into the shared segment without a copy. The next acquire() may
    // overwrite it, and it ends with this source.
    return ImageView{reinterpret_cast<uint8_t*>(image_->data), stride, stride * static_cast<size_t>(h_)};
  }

 private:
  // Resets the damage and keeps the parts of it on this display in
  // damage_ (empty when they are too many or too large to read one by one);
  // tells whether any touches the display.
  bool take_damage() {
    // Moves the collected damage into region_ and empties it on the server, which also arms the
    // next notification. It must come before the pixels are read, so that later repaints are
    // reported anew.
    XDamageSubtract(d_, damage_id_, None, region_);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(d_, region_, &n, &bounds);
    damage_.clear();
    // Rectangles are counted over the whole root, before those on other monitors are dropped.
    bool hit = false, whole = n > kMaxDamageRects;
    long area = 0;
    for (int i = 0; i < n; ++i) {
      const XRectangle& r = rects[i];
      // Clips to this monitor: for one spanning 1920 to 3840, a rectangle at x 1900 and 100 wide
      // becomes 1920 to 2000 and is stored as x = 0, w = 80.
      const int x0 = std::max<int>(r.x, rect_.left), y0 = std::max<int>(r.y, rect_.top);
      const int x1 = std::min<int>(r.x + r.width, rect_.right), y1 = std::min<int>(r.y + r.height, rect_.bottom);
      if (x0 >= x1 || y0 >= y1) continue;
      hit = true;
      area += long(x1 - x0) * (y1 - y0);
      if (!whole) damage_.push_back({x0 - rect_.left, y0 - rect_.top, x1 - x0, y1 - y0});
    }
    if (rects) XFree(rects);
    // On a 1920x1080 monitor, more than 1,036,800 damaged pixels clear the list. The result still
    // says that the display was hit, which sends acquire() to grab_all().
    if (whole || area * 2 > long(w_) * h_) damage_.clear();
    return hit;
  }

  // One copy of the whole display; whether any pixel differs from the image
  // held before.
  std::expected<bool, std::string> grab_all() {
    const size_t size = size_t(image_->bytes_per_line) * h_;
    // The server writes over the image in place, so the old pixels are set aside first for the
    // comparison.
    if (have_image_) previous_.assign(image_->data, image_->data + size);
    unsigned long errors = x_error_count(d_);
    if (!XShmGetImage(d_, DefaultRootWindow(d_), image_, rect_.left, rect_.top, AllPlanes) ||
        x_error_count(d_) != errors)
      return std::unexpected(std::string("XShmGetImage"));
    g_grabs.fetch_add(1);
    g_grabbed_pixels.fetch_add(uint64_t(w_) * h_);
    // The first image counts as changed because there is nothing to compare it with.
    const bool changed = !have_image_ || std::memcmp(previous_.data(), image_->data, size) != 0;
    have_image_ = true;
    return changed;
  }

  // Copies only the damaged rectangles, through a second shared segment, and
  // moves into the image what differs.
  std::expected<bool, std::string> grab_damage() {
    if (!scratch_attached_) {
      // The second segment is made at the first partial read. Without it the whole display is
      // copied instead, so failing here costs speed and not the frame.
      if (auto made = make_scratch(); !made) return grab_all();
    }
    int scr = DefaultScreen(d_);
    bool changed = false;
    const size_t stride = size_t(image_->bytes_per_line);
    for (const DamageRect& r : damage_) {
      // Lays an image of the rectangle's own size over the start of the scratch segment, which
      // each rectangle reuses in turn. Its line length differs from that of the main image, so
      // rows are addressed separately on each side.
      XImage* part = XShmCreateImage(d_, DefaultVisual(d_, scr), DefaultDepth(d_, scr), ZPixmap, scratch_shm_.shmaddr,
                                     &scratch_shm_, r.w, r.h);
      if (!part) return std::unexpected(std::string("XShmCreateImage"));
      unsigned long errors = x_error_count(d_);
      const bool ok = XShmGetImage(d_, DefaultRootWindow(d_), part, rect_.left + r.x, rect_.top + r.y, AllPlanes) &&
                      x_error_count(d_) == errors;
      if (ok) {
        g_grabs.fetch_add(1);
        g_grabbed_pixels.fetch_add(uint64_t(r.w) * r.h);
        const size_t row = size_t(r.w) * 4;
        for (int y = 0; y < r.h; ++y) {
          uint8_t* dst = reinterpret_cast<uint8_t*>(image_->data) + size_t(r.y + y) * stride + size_t(r.x) * 4;
          const uint8_t* src = reinterpret_cast<const uint8_t*>(part->data) + size_t(y) * part->bytes_per_line;
          // Rows are compared before copying, so a repaint with identical pixels leaves changed at
          // false.
          if (std::memcmp(dst, src, row) != 0) {
            std::memcpy(dst, src, row);
            changed = true;
          }
        }
      }
      part->data = nullptr;
      XDestroyImage(part);
      // The temporary image is released before an error is returned. Rectangles read earlier in
      // this loop have by then already been merged into the main image.
      if (!ok) return std::unexpected(std::string("XShmGetImage"));
    }
    return changed;
  }

  std::expected<void, std::string> make_scratch() {
    // As large as the whole display, so that any clipped rectangle fits.
    const size_t size = size_t(image_->bytes_per_line) * h_;
    scratch_shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (scratch_shm_.shmid < 0) return std::unexpected(std::string("shmget"));
    scratch_shm_.shmaddr = static_cast<char*>(shmat(scratch_shm_.shmid, nullptr, 0));
    if (scratch_shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(scratch_shm_.shmid, IPC_RMID, nullptr);
      scratch_shm_.shmaddr = nullptr;
      return std::unexpected(std::string("shmat"));
    }
    scratch_shm_.readOnly = False;
    unsigned long errors = x_error_count(d_);
    scratch_attached_ = XShmAttach(d_, &scratch_shm_);
    XSync(d_, False);
    shmctl(scratch_shm_.shmid, IPC_RMID, nullptr);
    if (!scratch_attached_ || x_error_count(d_) != errors) {
      scratch_attached_ = false;
      return std::unexpected(std::string("XShmAttach"));
    }
    return {};
  }

  Display* d_;
  // Refers to the flag in the backend, which the connection's exit handler sets.
  const std::atomic<bool>& dead_;
  DisplayInfo rect_;
  int w_ = 0, h_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  XShmSegmentInfo scratch_shm_{};
  bool scratch_attached_ = false;
  std::vector<DamageRect> damage_;
  std::vector<char> previous_;
  Damage damage_id_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0, fixes_event_ = 0, randr_event_ = -1;
  bool first_ = true;
  bool have_image_ = false;
  int hot_x_ = 0, hot_y_ = 0;
  // A position no real pointer has, so that the first successful query reports the pointer even if
  // it never moves.
  int last_x_ = INT_MIN, last_y_ = INT_MIN;
  std::chrono::steady_clock::time_point last_motion_ = std::chrono::steady_clock::now();
};

// The plain way of reading the screen, without shared memory or damage tracking: each grab fetches
// the full rectangle and has the pointer drawn into the result.
class XGetImageSurface : public GdiSurface {
 public:
  XGetImageSurface(Display* d, const std::atomic<bool>& dead, const DisplayInfo& rect)
      : d_(d), dead_(dead), rect_(rect) {}

  bool grab(std::vector<uint8_t>& out) override {
    if (dead_.load()) return false;
    const int w = rect_.right - rect_.left, h = rect_.bottom - rect_.top;
    unsigned long errors = x_error_count(d_);
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), rect_.left, rect_.top, w, h, AllPlanes, ZPixmap);
    if (!img || x_error_count(d_) != errors) {
      if (img) XDestroyImage(img);
      return false;
    }
    // Another pixel size makes the grab fail, since copy_rows() assumes four bytes a pixel.
    bool ok = img->bits_per_pixel == 32;
    if (ok) copy_rows(img, w, h, out);
    XDestroyImage(img);
    if (!ok) return false;
    // The pointer is not part of what XGetImage returns. When it cannot be read, the picture is
    // still delivered without it.
    if (auto c = read_cursor(d_)) {
      PointerState p{true, c->root_x - c->hot_x - rect_.left, c->root_y - c->hot_y - rect_.top, std::move(c->shape)};
      draw_pointer(out, static_cast<uint32_t>(w), static_cast<uint32_t>(h), p);
    }
    return true;
  }

 private:
  Display* d_;
  const std::atomic<bool>& dead_;
  DisplayInfo rect_;
};

}  // namespace

XCaptureBackend::XCaptureBackend(std::string display_name, OpenFault fault)
    : name_(std::move(display_name)), fault_(std::move(fault)) {}

XCaptureBackend::~XCaptureBackend() {
  // A dead connection cannot be closed safely; it is left behind.
  if (dead_.load()) (void)display_.release();
}

Display* XCaptureBackend::connection() {
  // The dead connection is abandoned rather than closed, and its flag is reset for the new one.
  // Sources share that flag, so those of the old connection must be gone by now: with the flag
  // cleared, their destructors would send requests over it.
  if (display_ && dead_.load()) {
    (void)display_.release();
    dead_.store(false);
  }
  if (!display_) {
    display_ = open_x_display(name_);
    // Xlib ends the process by default when the connection breaks. This handler takes the place of
    // that exit for this connection and sets dead_.
    if (display_) XSetIOErrorExitHandler(display_.get(), on_io_exit, &dead_);
  }
  return display_.get();
}

std::expected<std::unique_ptr<DuplicationSource>, std::string> XCaptureBackend::open_duplication(
    const DisplayInfo& display) {
  // An injected failure comes before the connection is touched, so it takes effect without an X
  // server too.
  if (fault_)
    if (auto e = fault_(display)) return std::unexpected(*e);
  Display* d = connection();
  if (!d) return std::unexpected(std::string("cannot open the X display"));
  auto source = std::make_unique<XShmDuplication>(d, dead_);
  if (auto r = source->open(display); !r) return std::unexpected(r.error());
  return source;
}

std::unique_ptr<GdiSurface> XCaptureBackend::open_gdi(const DisplayInfo& display) {
  Display* d = connection();
  // The rectangle is used as given, without a new lookup by name, so one that no longer fits the
  // screen is refused here.
  if (!d || !within_screen(d, display)) return nullptr;
  return std::make_unique<XGetImageSurface>(d, dead_, display);
}

uint64_t x_duplication_grabs() { return g_grabs.load(); }
uint64_t x_duplication_grabbed_pixels() { return g_grabbed_pixels.load(); }

}  // namespace tqv_core::platform::x11
