/*
 * Plays the host platform by answering from values a test has set and by recording calls it
 * receives. The setters, the records and the platform calls share one mutex, so a test may change
 * the script while other threads use the platform, and readers get copies. A capture is shared
 * between the platform's list, the caller's handle and, with automatic frames, a thread of its
 * own. Dropping the handle stops it; the platform's destructor stops and joins what is left.
 * Probes, frame sources and frame callbacks run without the platform's mutex, so they may call
 * back into the platform.
 */
#include "platform/fake/fake_platform.hpp"

#include <stdexcept>
#include <utility>

#include <pthread.h>

#include "platform/capture_sizes.hpp"

namespace tqv_core::platform {

// ---- FakeCapture ----

FakeCapture::FakeCapture(uint32_t display, uint32_t fps, uint32_t max_width, FrameCallback on_frame)
    : display_(display), fps_(fps), max_width_(max_width), on_frame_(std::move(on_frame)) {}

// The callback runs without mutex_ held, so it may call error() or even stop() on this capture. A
// stop that comes while it runs does not cut it short: that frame still counts in delivered().
void FakeCapture::deliver(media::I420Frame frame) {
  if (stopped_.load()) return;
  on_frame_(std::move(frame));
  // Counted after the callback has returned, so a test that sees delivered() reach n knows that n
  // callbacks have finished.
  delivered_.fetch_add(1);
  std::lock_guard lock(mutex_);
  // An error set while the callback was running is cleared here too.
  error_.reset();
}

void FakeCapture::set_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::optional<std::string> FakeCapture::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void FakeCapture::stop() {
  {
    // The flag is atomic, yet it is set under mutex_: otherwise it could change between a waiter's
    // check and its sleep, the notify would be lost and the waiter would sleep out its whole
    // timeout.
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

bool FakeCapture::wait_stopped(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a stop that came earlier. A zero or negative
  // timeout just reports the present state.
  return cv_.wait_for(lock, timeout, [&] { return stopped_.load(); });
}

namespace {

// Owns a share of the capture, so a test can still inspect it after the caller has dropped the
// handle. Dropping only raises the stop flag; it does not wait for a frame thread, whose last
// callback may still be running.
class FakeCaptureHandle : public CaptureHandle {
 public:
  explicit FakeCaptureHandle(std::shared_ptr<FakeCapture> capture) : capture_(std::move(capture)) {}
  ~FakeCaptureHandle() override { capture_->stop(); }
  std::optional<std::string> error() const override { return capture_->error(); }

 private:
  std::shared_ptr<FakeCapture> capture_;
};

// Lays out w * h luma bytes followed by two quarter-size chroma planes. For 1920x1080 that is
// 2073600 + 2 * 518400 = 3110400 bytes. The first luma byte runs from 16 to 215 and starts over
// after 200 frames, so frames 0 and 200 have the same pixels.
media::I420Frame grey_frame(uint64_t n, uint32_t w, uint32_t h) {
  media::I420Frame f;
  f.width = w;
  f.height = h;
  f.data.assign(size_t{w} * h + 2 * size_t{w / 2} * (h / 2), 128);
  // Frames differ from one another so that a consumer can tell them apart.
  if (!f.data.empty()) f.data[0] = static_cast<uint8_t>(16 + n % 200);
  f.captured = std::chrono::steady_clock::now();
  return f;
}

}  // namespace

// ---- FakePlatform ----

FakePlatform::FakePlatform()
    : screens_{ScreenInfo{0, 1920, 1080, "Display 1"}}, clipboard_(std::make_shared<ClipboardAccess>()) {}

// Must not run on a frame thread, since a thread cannot join itself.
FakePlatform::~FakePlatform() {
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::vector<std::thread> threads;
  {
    // The lists are taken out under the lock but the threads are joined outside it: a frame
    // callback waiting for mutex_ would otherwise never finish, and the join would wait for it
    // forever.
    std::lock_guard lock(mutex_);
    captures.swap(captures_);
    threads.swap(frame_threads_);
  }
  // A frame thread leaves its loop only when its capture is stopped, so this has to come before
  // the joins.
  for (auto& c : captures) c->stop();
  for (auto& t : threads) t.join();
}

void FakePlatform::set_screens(std::vector<ScreenInfo> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}
void FakePlatform::throw_from_next_displays(std::string what) {
  std::lock_guard lock(mutex_);
  displays_throw_ = std::move(what);
}
void FakePlatform::set_all_displays(std::optional<ScreenInfo> all) {
  std::lock_guard lock(mutex_);
  all_ = std::move(all);
}
void FakePlatform::set_start_capture_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}
void FakePlatform::set_auto_frames(bool on, std::function<media::I420Frame(uint64_t, uint32_t, uint32_t)> source) {
  std::lock_guard lock(mutex_);
  auto_frames_ = on;
  frame_source_ = std::move(source);
}
void FakePlatform::set_probe(std::function<WindowProbe(uint32_t, const InputEvent&)> probe) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
}
void FakePlatform::set_clipboard_provider(std::shared_ptr<ClipboardProvider> provider) {
  // A caller already using the old access keeps its share of it and finishes there.
  auto access = std::make_shared<ClipboardAccess>(std::move(provider));
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(access);
}
void FakePlatform::set_modes(uint32_t display, std::vector<DisplayMode> modes) {
  std::lock_guard lock(mutex_);
  modes_[display] = std::move(modes);
}
void FakePlatform::set_apply_modes(bool on) {
  std::lock_guard lock(mutex_);
  apply_modes_ = on;
}

void FakePlatform::set_mode_result(Status result) {
  std::lock_guard lock(mutex_);
  mode_result_ = std::move(result);
}
void FakePlatform::set_hide_wallpaper_result(Status result) {
  std::lock_guard lock(mutex_);
  hide_result_ = std::move(result);
}
void FakePlatform::set_host_state(std::optional<HostScreenState> state) {
  std::lock_guard lock(mutex_);
  host_state_ = state;
}
void FakePlatform::set_diagnostics(DiagReport report) {
  std::lock_guard lock(mutex_);
  diag_ = std::move(report);
}
void FakePlatform::set_missing_permissions(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  missing_ = std::move(names);
}

// Captures stay listed after they stop, in the order they were started, for as long as the
// platform lives.
std::vector<std::shared_ptr<FakeCapture>> FakePlatform::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}
std::shared_ptr<FakeCapture> FakePlatform::last_capture() const {
  std::lock_guard lock(mutex_);
  return captures_.empty() ? nullptr : captures_.back();
}
bool FakePlatform::wait_captures(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return captures_.size() >= n; });
}
std::vector<std::pair<uint32_t, InputEvent>> FakePlatform::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}
// Also holds the calls made through is_own_window_at, which the base class answers by calling
// probe_window.
std::vector<std::pair<uint32_t, InputEvent>> FakePlatform::probed() const {
  std::lock_guard lock(mutex_);
  return probed_;
}
std::vector<FakePlatform::ModeChange> FakePlatform::mode_changes() const {
  std::lock_guard lock(mutex_);
  return mode_changes_;
}
std::vector<uint32_t> FakePlatform::mode_restores() const {
  std::lock_guard lock(mutex_);
  return mode_restores_;
}
int FakePlatform::hide_wallpaper_calls() const {
  std::lock_guard lock(mutex_);
  return hide_calls_;
}
int FakePlatform::restore_wallpaper_calls() const {
  std::lock_guard lock(mutex_);
  return restore_calls_;
}
int FakePlatform::wake_display_calls() const {
  std::lock_guard lock(mutex_);
  return wake_calls_;
}
int FakePlatform::diagnostics_calls() const {
  std::lock_guard lock(mutex_);
  return diag_calls_;
}

// Hands out a share, so the clipboard operation itself runs without mutex_ and survives a change
// of provider.
std::shared_ptr<ClipboardAccess> FakePlatform::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// ---- Platform ----

std::vector<ScreenInfo> FakePlatform::displays() {
  std::lock_guard lock(mutex_);
  // The text is taken and cleared in one step under the lock, so of several concurrent callers
  // just one gets the exception.
  if (auto what = std::exchange(displays_throw_, std::nullopt)) throw std::runtime_error(*what);
  return screens_;
}

std::expected<std::unique_ptr<CaptureHandle>, std::string> FakePlatform::start_capture(
    uint32_t display, uint32_t fps, uint32_t max_width, FrameCallback on_frame) {
  std::lock_guard lock(mutex_);
  // A failed start returns before anything is recorded, so it adds no capture and wakes no
  // wait_captures.
  if (start_error_) return std::unexpected(*start_error_);
  // The screen only decides whether the start succeeds and how large automatic frames are. An
  // index past the end uses the first screen: with two screens, a request for display 5 gets the
  // size of screen 0, while the capture still reports display 5. All displays together also falls
  // back to the first screen when no such entry is set.
  std::optional<ScreenInfo> screen;
  if (display == kAllDisplays) {
    screen = all_ ? all_ : (screens_.empty() ? std::nullopt : std::optional(screens_.front()));
  } else if (!screens_.empty()) {
    screen = display < screens_.size() ? screens_[display] : screens_.front();
  }
  if (!screen) return std::unexpected(std::string("no display"));

  auto capture = std::make_shared<FakeCapture>(display, fps, max_width, std::move(on_frame));
  captures_.push_back(capture);
  if (auto_frames_) {
    auto [tw, th] = capture_target_size(screen->w, screen->h, max_width);
    // A copy, so a later set_auto_frames does not affect this capture.
    auto source = frame_source_ ? frame_source_ : grey_frame;
    auto interval = std::chrono::milliseconds(frame_interval_ms(fps));
    // The thread starts while mutex_ is still held, so a first callback that calls the platform
    // waits until start_capture is done.
    frame_threads_.emplace_back([capture, source, interval, tw = tw, th = th] {
      pthread_setname_np(pthread_self(), "tqv-dxgi");
      uint64_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (!capture->stopped()) {
        capture->deliver(source(n++, tw, th));
        // Deadlines are counted from the start rather than from the last frame, so delays do not
        // add up. With an interval of 40 ms, a frame that took 15 ms is followed by a wait of
        // about 25 ms; one that took 50 ms gives a negative wait, and the next frame follows at
        // once.
        next += interval;
        capture->wait_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(
            next - std::chrono::steady_clock::now()));
      }
    });
  }
  cv_.notify_all();
  return std::make_unique<FakeCaptureHandle>(std::move(capture));
}

void FakePlatform::inject(uint32_t display, const InputEvent& event) {
  std::lock_guard lock(mutex_);
  injected_.emplace_back(display, event);
}

WindowProbe FakePlatform::probe_window(uint32_t display, const InputEvent& event) {
  std::function<WindowProbe(uint32_t, const InputEvent&)> probe;
  {
    std::lock_guard lock(mutex_);
    probed_.emplace_back(display, event);
    // Copied so that it can run after the lock is released and be replaced meanwhile. The call is
    // recorded first, so a running probe already finds it in probed().
    probe = probe_;
  }
  return probe ? probe(display, event) : WindowProbe::none();
}

std::optional<std::string> FakePlatform::clipboard_text() { return clipboard()->text(); }
void FakePlatform::set_clipboard_text(const std::string& text) { clipboard()->set_text(text); }

std::vector<std::string> FakePlatform::missing_permissions() {
  std::lock_guard lock(mutex_);
  return missing_;
}

std::optional<ScreenInfo> FakePlatform::all_displays() {
  std::lock_guard lock(mutex_);
  return all_;
}

std::optional<ClipboardImage> FakePlatform::clipboard_image() { return clipboard()->image(); }
void FakePlatform::set_clipboard_image_shared(std::shared_ptr<const ClipboardImage> image) {
  clipboard()->set_image_shared(std::move(image));
}
std::shared_ptr<const ClipboardImage> FakePlatform::clipboard_image_shared() { return clipboard()->image_shared(); }
void FakePlatform::set_clipboard_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  clipboard()->set_image(width, height, rgba);
}
std::vector<std::filesystem::path> FakePlatform::clipboard_files() { return clipboard()->files(); }
void FakePlatform::set_clipboard_files(const std::vector<std::filesystem::path>& paths) {
  clipboard()->set_files(paths);
}
std::optional<std::uint64_t> FakePlatform::clipboard_takes() { return clipboard()->foreign_takes(); }

// Modes come back exactly as scripted, without sorting; a display with none set gets an empty
// list.
std::vector<DisplayMode> FakePlatform::display_modes(uint32_t display) {
  std::lock_guard lock(mutex_);
  auto it = modes_.find(display);
  return it == modes_.end() ? std::vector<DisplayMode>{} : it->second;
}

Status FakePlatform::set_display_mode(uint32_t display, uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  // Recorded before the outcome is known, so refused requests appear in mode_changes() as well.
  mode_changes_.push_back({display, width, height});
  // An index past the list changes no screen but still gets the scripted result.
  if (!mode_result_ || display >= screens_.size()) return mode_result_;
  // try_emplace keeps the first size: after 1920x1080 goes to 1280x720 and then to 800x600, a
  // restore still returns to 1920x1080.
  original_modes_.try_emplace(display, DisplayMode{screens_[display].w, screens_[display].h});
  if (apply_modes_) {
    screens_[display].w = width;
    screens_[display].h = height;
  }
  return mode_result_;
}

// Every call is recorded, even when there is nothing to restore. The saved size is dropped
// afterwards, so a second restore changes nothing and the next mode change saves afresh.
void FakePlatform::restore_display_mode(uint32_t display) {
  std::lock_guard lock(mutex_);
  mode_restores_.push_back(display);
  auto it = original_modes_.find(display);
  if (it == original_modes_.end()) return;
  // The list may have been replaced by a shorter one since the mode was changed.
  if (display < screens_.size()) {
    screens_[display].w = it->second.width;
    screens_[display].h = it->second.height;
  }
  original_modes_.erase(it);
}

Status FakePlatform::hide_wallpaper() {
  std::lock_guard lock(mutex_);
  ++hide_calls_;
  return hide_result_;
}

void FakePlatform::restore_wallpaper() {
  std::lock_guard lock(mutex_);
  ++restore_calls_;
}

std::optional<HostScreenState> FakePlatform::host_state() {
  std::lock_guard lock(mutex_);
  return host_state_;
}

void FakePlatform::wake_display() {
  std::lock_guard lock(mutex_);
  ++wake_calls_;
}

bool FakePlatform::cad_supported() { return false; }

DiagReport FakePlatform::diagnostics() {
  std::lock_guard lock(mutex_);
  ++diag_calls_;
  return diag_;
}

Status FakePlatform::unsupported_action() { return std::unexpected(std::string("unsupported")); }

}  // namespace tqv_core::platform
