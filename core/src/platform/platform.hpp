// The one interface object through which the core reaches the host computer:
// displays, capture, input, window probes, clipboard, display modes,
// wallpaper, screen state and diagnostics. Sessions, the pump and the
// clipboard exchange hold a shared reference and never call the system
// themselves. Every operation may run concurrently with any other on any
// thread. Failures are plain error texts; operations without a result only
// log their failures.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/capture_handle.hpp"
#include "platform/clipboard_image.hpp"
#include "platform/display_info.hpp"
#include "platform/host_screen_state.hpp"
#include "platform/input_event.hpp"
#include "platform/screen_info.hpp"
#include "platform/window_probe.hpp"

namespace tqv_core::platform {

// The diagnostics report: one JSON object (operating system, processor,
// memory, disks, ...), built by the diagnostics collector.
using DiagReport = nlohmann::json;

using Status = std::expected<void, std::string>;

class Platform {
 public:
  virtual ~Platform() = default;

  // 1. Fresh enumeration; refreshes the display cache.
  virtual std::vector<ScreenInfo> displays() = 0;
  // 2. Starts the capture thread of one display.
  virtual std::expected<std::unique_ptr<CaptureHandle>, std::string> start_capture(
      uint32_t display, uint32_t fps, uint32_t max_width, FrameCallback on_frame) = 0;
  // 3. Injects one remote input event.
  virtual void inject(uint32_t display, const InputEvent& event) = 0;
  // 4. True when probe_window answers Own.
  virtual bool is_own_window_at(uint32_t display, const InputEvent& event) {
    return probe_window(display, event).kind == WindowProbe::Kind::Own;
  }
  // 5. Classifies the window the event would reach.
  virtual WindowProbe probe_window(uint32_t display, const InputEvent& event) = 0;
  // 6.
  virtual std::optional<std::string> clipboard_text() = 0;
  // 7.
  virtual void set_clipboard_text(const std::string& text) = 0;
  // 8. Operating-system permissions the host lacks.
  virtual std::vector<std::string> missing_permissions() = 0;
  // 9. The virtual "All displays" entry, only with more than one display.
  virtual std::optional<ScreenInfo> all_displays() = 0;
  // 10.
  virtual std::optional<ClipboardImage> clipboard_image() = 0;
  // 10, shared rather than copied: for a look that mostly finds the same
  // picture again (a decoded picture can take 256 MiB). None without one.
  virtual std::shared_ptr<const ClipboardImage> clipboard_image_shared() {
    auto image = clipboard_image();
    if (!image) return nullptr;
    return std::make_shared<const ClipboardImage>(std::move(*image));
  }
  // 11. RGBA pixels, 4 * width * height bytes.
  virtual void set_clipboard_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) = 0;
  // 11, handing the picture over rather than copying it.
  virtual void set_clipboard_image_shared(std::shared_ptr<const ClipboardImage> image) {
    set_clipboard_image(image->width, image->height, image->bytes);
  }
  // 12.
  virtual std::vector<std::filesystem::path> clipboard_files() = 0;
  // 13.
  virtual void set_clipboard_files(const std::vector<std::filesystem::path>& paths) = 0;
  // 14. Modes of one display, ascending by width then height, no duplicates.
  virtual std::vector<DisplayMode> display_modes(uint32_t display) = 0;
  // 15. Temporarily changes a display's resolution.
  virtual Status set_display_mode(uint32_t display, uint32_t width, uint32_t height) = 0;
  // 16. Puts the display's own mode back.
  virtual void restore_display_mode(uint32_t display) = 0;
  // 17. Saves and hides the desktop wallpaper.
  virtual Status hide_wallpaper() = 0;
  // 18. Puts the saved wallpaper back.
  virtual void restore_wallpaper() = 0;
  // 19. Locked, secure desktop, display off, or none for a normal screen.
  virtual std::optional<HostScreenState> host_state() = 0;
  // 20. Wakes the monitor.
  virtual void wake_display() = 0;
  // 21. Whether the secure attention sequence can be sent.
  virtual bool cad_supported() = 0;
  // 22.
  virtual DiagReport diagnostics() = 0;
  // 23. The viewer's "cad" request.
  virtual Status unsupported_action() = 0;
  // 24. How often another program has taken the clipboard (always 0 where
  // that cannot be told; none when it cannot be told just now); asked after
  // a read, it covers the copy that read saw.
  virtual std::optional<std::uint64_t> clipboard_takes() { return 0; }
};

using PlatformPtr = std::shared_ptr<Platform>;

}  // namespace tqv_core::platform
