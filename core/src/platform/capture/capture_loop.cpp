/*
 * Produces the frames of one display until stop is set. Loop::run chooses between a duplication
 * run and a timed GDI period; both hand BGRA pixels to deliver, which converts them to I420,
 * passes them to on_frame and clears the last error. Only CaptureShared is meant for use from two
 * threads: its flags are atomic and its error text is guarded by the mutex. A stop is noticed
 * between waits, not during an acquire or a sleep.
 */
#include "platform/capture/capture_loop.hpp"

#include <algorithm>
#include <span>
#include <thread>

#include "log/log.hpp"
#include "media/convert.hpp"
#include "platform/capture_sizes.hpp"
#include "platform/displays.hpp"

namespace tqv_core::platform {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr const char* kTarget = "tqv_core::platform";
constexpr auto kOpenRetryPause = 300ms;
constexpr int kOpenAttemptsBeforeGdi = 3;
constexpr auto kFirstPictureAfter = std::chrono::nanoseconds(300'000'000);
// After one period the attempt count starts again at zero, so a single display gets new tries at
// duplication.
constexpr auto kGdiPeriod = 30s;
constexpr auto kGdiSetupPause = 1s;
// An unchanged GDI picture is still sent again once the last send is this old.
constexpr auto kGdiResendAfter = 1s;

// Clears the lowest bit, so 1081 becomes 1080; I420 stores chroma at half size both ways and wants
// even sides.
uint32_t even_down(uint32_t v) { return v & ~1u; }

// Holds references to all four constructor arguments, which must outlive it.
class Loop {
 public:
  Loop(CaptureBackend& backend, CaptureClock& clock, const CaptureParams& params, CaptureShared& shared)
      : backend_(backend),
        clock_(clock),
        p_(params),
        shared_(shared),
        interval_(std::chrono::milliseconds(frame_interval_ms(params.fps))),
        rect_w_(static_cast<uint32_t>(std::max(params.display.right - params.display.left, 0))),
        rect_h_(static_cast<uint32_t>(std::max(params.display.bottom - params.display.top, 0))) {}

  void run() {
    int attempts = 0;
    while (!shared_.stop.load()) {
      if (attempts >= kOpenAttemptsBeforeGdi || p_.display.device_name == kAllDisplaysName) {
        gdi_period();
        attempts = 0;
        continue;
      }
      // Repeated before each opening, since the desktop that has the input can change between
      // attempts.
      backend_.follow_input_desktop();
      auto source = backend_.open_duplication(p_.display);
      if (!source) {
        TQV_WARN(kTarget, "DXGI: otwarcie duplikacji {}: {}", p_.display.device_name, source.error());
        shared_.set_error("DXGI: " + source.error());
        clock_.sleep_for(kOpenRetryPause);
        ++attempts;
        continue;
      }
      duplication_run(**source);
      // Only openings that fail in a row count towards GDI; a run that opened and then lost access
      // leads straight to a new opening.
      attempts = 0;
    }
  }

 private:
  void deliver(std::span<const uint8_t> bgra, uint64_t stride, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    // on_frame runs on the capture thread, so a slow callback delays the next acquire or grab.
    p_.on_frame(media::bgra_to_i420(bgra, stride, sw, sh, tw, th));
    shared_.clear_error();
  }
  void deliver(const std::vector<uint8_t>& bgra, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    deliver(bgra, uint64_t{sw} * 4, sw, sh, tw, th);
  }

  // Collects changes in a flag and sends at most once per interval. A change that comes too early
  // stays pending and goes out on a later pass, even if that pass brings nothing new: with a 16 ms
  // interval, a change 10 ms after a send waits for the next acquire to return.
  void duplication_run(DuplicationSource& source) {
    const uint32_t sw = source.width(), sh = source.height();
    auto [tw, th] = capture_target_size(sw, sh, p_.max_width);
    auto run_start = clock_.now();
    // Dated one interval back so that the first change can go out at once.
    auto last_send = run_start - interval_;
    bool sent = false, changed = false;
    PointerState pointer;

    while (!shared_.stop.load()) {
      auto frame = source.acquire(interval_);
      if (!frame) {
        // Lost access and the like: reopen at once.
        TQV_DEBUG(kTarget, "DXGI: {}", frame.error());
        return;
      }
      if (frame->pointer_moved) {
        pointer.visible = frame->pointer_visible;
        pointer.x = frame->pointer_x;
        pointer.y = frame->pointer_y;
        changed = true;
      }
      if (frame->new_shape) pointer.shape = std::move(*frame->new_shape);
      if (frame->desktop_changed) changed = true;

      auto now = clock_.now();
      if (changed && now - last_send >= interval_) {
        if (auto view = source.image_view()) {
          // Converted where it lies; only the pixels under the pointer are
          // kept aside, so the next frame starts from the clean image.
          underlay_.draw(view->data, view->stride, sw, sh, pointer);
          deliver(std::span<const uint8_t>(view->data, view->size), view->stride, sw, sh, tw, th);
          // Has to come after the conversion and before the next acquire, by which time the source
          // expects its image back unaltered.
          underlay_.restore();
          sent = true;
        } else if (source.copy_image(image_)) {
          draw_pointer(image_, sw, sh, pointer);
          deliver(image_, sw, sh, tw, th);
          sent = true;
        }
        last_send = now;
        changed = false;
      }
      // A new run that brought no image yet still owes the viewer a picture.
      // Checked after the send above: a slow first acquire that did bring
      // the image must not give a stale stand-in frame just before it.
      if (!sent && clock_.now() - run_start >= kFirstPictureAfter) {
        // If the surface can't be opened or grabbed, sent stays false and the next pass tries
        // again.
        if (auto gdi = backend_.open_gdi(p_.display); gdi && gdi->grab(gdi_pixels_)) {
          uint32_t gw = even_down(std::min(rect_w_, tw)), gh = even_down(std::min(rect_h_, th));
          deliver(gdi_pixels_, rect_w_, rect_h_, gw, gh);
          sent = true;
        }
      }
    }
  }

  // Polls the screen at the frame interval until the period ends or stop is set. A failed grab
  // records the error and the polling goes on.
  void gdi_period() {
    auto surface = backend_.open_gdi(p_.display);
    if (!surface) {
      shared_.set_error("GDI: brak dostepu do pulpitu");
      // Without this pause a failing setup would spin for the all-displays entry, as run() comes
      // straight back here.
      clock_.sleep_for(kGdiSetupPause);
      return;
    }
    TQV_INFO(kTarget, "przechwytywanie przez GDI ({})", p_.display.device_name);
    auto [tw, th] = capture_target_size(rect_w_, rect_h_, p_.max_width);
    auto start = clock_.now();
    std::vector<uint8_t> previous;
    std::optional<steady_clock::time_point> last_sent;
    while (!shared_.stop.load() && clock_.now() - start < kGdiPeriod) {
      auto t = clock_.now();
      // A grab doesn't tell whether anything changed, so the whole picture is compared with the
      // last one sent.
      if (!surface->grab(gdi_pixels_)) {
        shared_.set_error("GDI: BitBlt nie powiodl sie");
      } else if (!(last_sent && gdi_pixels_ == previous && clock_.now() - *last_sent < kGdiResendAfter)) {
        deliver(gdi_pixels_, rect_w_, rect_h_, tw, th);
        // Updated only on a send, so the comparison is with what on_frame last received.
        previous = gdi_pixels_;
        last_sent = clock_.now();
      }
      // Grabbing and converting count towards the interval: 5 ms of work in a 16 ms interval
      // leaves 11 ms of sleep, and longer work leaves none.
      auto spent = clock_.now() - t;
      if (spent < interval_) clock_.sleep_for(interval_ - spent);
    }
  }

  CaptureBackend& backend_;
  CaptureClock& clock_;
  const CaptureParams& p_;
  CaptureShared& shared_;
  const std::chrono::milliseconds interval_;
  const uint32_t rect_w_, rect_h_;
  // The pixel buffers are members so that their storage can be reused from frame to frame.
  std::vector<uint8_t> image_;
  std::vector<uint8_t> gdi_pixels_;
  PointerUnderlay underlay_;
};

}  // namespace

steady_clock::time_point RealCaptureClock::now() { return steady_clock::now(); }
void RealCaptureClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

void CaptureShared::set_error(std::string e) {
  std::lock_guard lock(mutex);
  last_error = std::move(e);
}
void CaptureShared::clear_error() {
  std::lock_guard lock(mutex);
  last_error.reset();
}
std::optional<std::string> CaptureShared::error() const {
  std::lock_guard lock(mutex);
  // Copied while the lock is held, so the caller's text can't change under it.
  return last_error;
}

void capture_loop(CaptureBackend& backend, CaptureClock& clock, const CaptureParams& params, CaptureShared& shared) {
  Loop(backend, clock, params, shared).run();
}

}  // namespace tqv_core::platform
