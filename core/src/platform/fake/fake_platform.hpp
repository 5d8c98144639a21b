// A scriptable Platform for tests of sessions, the pump and the clipboard
// exchange: every answer can be set, every call is recorded, and captures
// deliver frames either when the test says so or by themselves on a
// "tqv-dxgi" thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard_access.hpp"
#include "platform/platform.hpp"

namespace tqv_core::platform {

// One capture started on the fake. The test drives it; the handle given to
// the caller only shares it.
class FakeCapture {
 public:
  FakeCapture(uint32_t display, uint32_t fps, uint32_t max_width, FrameCallback on_frame);

  uint32_t display() const { return display_; }
  uint32_t fps() const { return fps_; }
  uint32_t max_width() const { return max_width_; }

  // Calls the frame callback on the calling thread, as the capture thread
  // would; clears the error. Does nothing once stopped.
  void deliver(media::I420Frame frame);
  void set_error(std::optional<std::string> error);
  std::optional<std::string> error() const;

  bool stopped() const { return stopped_.load(); }
  bool wait_stopped(std::chrono::milliseconds timeout) const;
  uint64_t delivered() const { return delivered_.load(); }

  void stop();  // called by the handle's drop

 private:
  uint32_t display_, fps_, max_width_;
  FrameCallback on_frame_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<std::string> error_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> delivered_{0};
};

class FakePlatform : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // ---- scripting ----
  // Displays as Platform::displays lists them (default: one 1920x1080).
  void set_screens(std::vector<ScreenInfo> screens);
  // The next displays() call throws a runtime_error with this text, as a
  // platform fault would; the calls after it list the screens again.
  void throw_from_next_displays(std::string what);
  void set_all_displays(std::optional<ScreenInfo> all);
  // Makes start_capture fail with this text (none: succeed).
  void set_start_capture_error(std::optional<std::string> error);
  // Captures started from now on deliver frames by themselves on a thread
  // named "tqv-dxgi", one per frame interval, until their handle is dropped.
  // The source makes frame n; without one, uniform grey frames of the
  // capture's target size are made.
  void set_auto_frames(bool on, std::function<media::I420Frame(uint64_t n, uint32_t w, uint32_t h)> source = {});
  void set_probe(std::function<WindowProbe(uint32_t, const InputEvent&)> probe);
  void set_clipboard_provider(std::shared_ptr<ClipboardProvider> provider);
  void set_modes(uint32_t display, std::vector<DisplayMode> modes);
  void set_mode_result(Status result);
  // A successful set_display_mode changes the display's size in the list
  // (and a restore puts its own size back) unless this is off: a display
  // that never takes the mode.
  void set_apply_modes(bool on);
  void set_hide_wallpaper_result(Status result);
  void set_host_state(std::optional<HostScreenState> state);
  void set_diagnostics(DiagReport report);
  void set_missing_permissions(std::vector<std::string> names);

  // ---- what happened ----
  struct ModeChange {
    uint32_t display, width, height;
    bool operator==(const ModeChange&) const = default;
  };
  std::vector<std::shared_ptr<FakeCapture>> captures() const;
  std::shared_ptr<FakeCapture> last_capture() const;
  // Waits until at least n captures were started.
  bool wait_captures(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<std::pair<uint32_t, InputEvent>> injected() const;
  std::vector<std::pair<uint32_t, InputEvent>> probed() const;
  std::vector<ModeChange> mode_changes() const;
  std::vector<uint32_t> mode_restores() const;
  int hide_wallpaper_calls() const;
  int restore_wallpaper_calls() const;
  int wake_display_calls() const;
  int diagnostics_calls() const;

  // ---- Platform ----
  std::vector<ScreenInfo> displays() override;
  std::expected<std::unique_ptr<CaptureHandle>, std::string> start_capture(
      uint32_t display, uint32_t fps, uint32_t max_width, FrameCallback on_frame) override;
  void inject(uint32_t display, const InputEvent& event) override;
  WindowProbe probe_window(uint32_t display, const InputEvent& event) override;
  std::optional<std::string> clipboard_text() override;
  void set_clipboard_text(const std::string& text) override;
  std::vector<std::string> missing_permissions() override;
  std::optional<ScreenInfo> all_displays() override;
  std::optional<ClipboardImage> clipboard_image() override;
  std::shared_ptr<const ClipboardImage> clipboard_image_shared() override;
  void set_clipboard_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) override;
  void set_clipboard_image_shared(std::shared_ptr<const ClipboardImage> image) override;
  std::vector<std::filesystem::path> clipboard_files() override;
  void set_clipboard_files(const std::vector<std::filesystem::path>& paths) override;
  std::optional<std::uint64_t> clipboard_takes() override;
  std::vector<DisplayMode> display_modes(uint32_t display) override;
  Status set_display_mode(uint32_t display, uint32_t width, uint32_t height) override;
  void restore_display_mode(uint32_t display) override;
  Status hide_wallpaper() override;
  void restore_wallpaper() override;
  std::optional<HostScreenState> host_state() override;
  void wake_display() override;
  bool cad_supported() override;
  DiagReport diagnostics() override;
  Status unsupported_action() override;

 private:
  std::shared_ptr<ClipboardAccess> clipboard() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<ScreenInfo> screens_;
  std::optional<std::string> displays_throw_;
  std::optional<ScreenInfo> all_;
  std::optional<std::string> start_error_;
  bool auto_frames_ = false;
  std::function<media::I420Frame(uint64_t, uint32_t, uint32_t)> frame_source_;
  std::function<WindowProbe(uint32_t, const InputEvent&)> probe_;
  std::shared_ptr<ClipboardAccess> clipboard_;
  std::map<uint32_t, std::vector<DisplayMode>> modes_;
  Status mode_result_;
  bool apply_modes_ = true;
  // One original size per display, as the platform keeps it.
  std::map<uint32_t, DisplayMode> original_modes_;
  Status hide_result_;
  std::optional<HostScreenState> host_state_;
  DiagReport diag_ = DiagReport::object();
  std::vector<std::string> missing_;

  std::vector<std::shared_ptr<FakeCapture>> captures_;
  std::vector<std::thread> frame_threads_;
  std::vector<std::pair<uint32_t, InputEvent>> injected_;
  std::vector<std::pair<uint32_t, InputEvent>> probed_;
  std::vector<ModeChange> mode_changes_;
  std::vector<uint32_t> mode_restores_;
  int hide_calls_ = 0, restore_calls_ = 0, wake_calls_ = 0, diag_calls_ = 0;
};

}  // namespace tqv_core::platform
