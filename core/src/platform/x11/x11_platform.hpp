// The Platform of an X11 desktop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/capture_loop.hpp"
#include "platform/clipboard_access.hpp"
#include "platform/display_modes.hpp"
#include "platform/displays.hpp"
#include "platform/platform.hpp"
#include "platform/x11/input_x11.hpp"
#include "platform/x11/screen_state_x11.hpp"
#include "platform/x11/wallpaper_xroot.hpp"
#include "platform/x11/window_probe_x11.hpp"
#include "platform/x11/x_capture.hpp"
#include "platform/x11/x_monitors.hpp"
#include "wallpaper/wallpaper_hider.hpp"

namespace tqv_core::platform::x11 {

struct X11PlatformOptions {
  std::string display_name;  // "" means $DISPLAY
  // The application's clipboard; an in-memory one without it.
  std::shared_ptr<ClipboardProvider> clipboard;
  // display-restore.json; by default the one in the core's state directory.
  std::optional<std::filesystem::path> display_restore_file;
  bool use_default_restore_file = true;
  // Failures injected into duplication openings (tests).
  OpenFault duplication_fault;
  // The clock of capture threads and display lookups (tests).
  std::shared_ptr<CaptureClock> clock;
};

class X11Platform : public Platform {
 public:
  explicit X11Platform(X11PlatformOptions options = {});
  ~X11Platform() override;

  std::vector<ScreenInfo> displays() override;
  std::expected<std::unique_ptr<CaptureHandle>, std::string> start_capture(
      uint32_t display, uint32_t fps, uint32_t max_width, FrameCallback on_frame) override;
  std::vector<std::string> missing_permissions() override;
  std::optional<ScreenInfo> all_displays() override;
  std::vector<DisplayMode> display_modes(uint32_t display) override;
  Status set_display_mode(uint32_t display, uint32_t width, uint32_t height) override;
  void restore_display_mode(uint32_t display) override;
  bool cad_supported() override;
  Status unsupported_action() override;

  std::optional<std::string> clipboard_text() override;
  void set_clipboard_text(const std::string& text) override;
  std::optional<ClipboardImage> clipboard_image() override;
  std::shared_ptr<const ClipboardImage> clipboard_image_shared() override;
  void set_clipboard_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) override;
  void set_clipboard_image_shared(std::shared_ptr<const ClipboardImage> image) override;
  std::vector<std::filesystem::path> clipboard_files() override;
  void set_clipboard_files(const std::vector<std::filesystem::path>& paths) override;
  std::optional<std::uint64_t> clipboard_takes() override;

  // ---- input, window probe, screen state, wallpaper, diagnostics ----
  // Wired in by their own pieces; until then they fail plainly.
  void inject(uint32_t display, const InputEvent& event) override;
  WindowProbe probe_window(uint32_t display, const InputEvent& event) override;
  Status hide_wallpaper() override;
  void restore_wallpaper() override;
  std::optional<HostScreenState> host_state() override;
  void wake_display() override;
  DiagReport diagnostics() override;
  // ---- end of the pieces wired in separately ----

  // The display lookup the other pieces use (index, "*", past the end).
  std::optional<DisplayInfo> display_by_index(uint32_t index);

 private:
  X11PlatformOptions options_;
  std::shared_ptr<CaptureClock> clock_;
  XModeBackend modes_backend_;
  DisplayCache cache_;
  DisplayModes modes_;
  ClipboardAccess clipboard_;
  // Input, window probe, screen state and wallpaper. The injector comes last
  // so that it lets go of held keys before anything else goes. The probe
  // reads the pointer through the injector's connection (made before it is
  // first asked).
  X11WindowProbe probe_{options_.display_name,
                        [this](uint32_t i) { return display_by_index(i); },
                        ProcessIdentity::current(),
                        proc_owner,
                        [] { return std::chrono::steady_clock::now(); },
                        [this] { return input_.pointer(); }};
  LogindLockState lock_state_;
  DpmsPowerState power_state_{options_.display_name};
  wallpaper::WallpaperHider wallpaper_{make_wallpaper_backend(options_.display_name)};
  X11InputInjector input_{options_.display_name, [this](uint32_t i) { return display_by_index(i); }};
};

// Puts back every display mode an earlier run left changed (listed in the
// restore file of the core's state directory); without a state directory or
// an X display it does nothing.
void restore_display_modes_at_start(const std::string& display_name = "");
// The same with the given restore file.
void restore_display_modes_from(const std::filesystem::path& file, const std::string& display_name);

}  // namespace tqv_core::platform::x11
