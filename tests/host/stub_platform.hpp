// A platform that only reports missing operating-system permissions.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tqv_test {

namespace platform = tqv_core::platform;

// Answers only missing_permissions; nothing else is called here.
class PermissionsPlatform : public platform::Platform {
 public:
  // The list is taken by value and moved into missing_, so a test can pass a temporary without
  // copying its strings.
  explicit PermissionsPlatform(std::vector<std::string> missing) : missing_(std::move(missing)) {}
  // Hands out a copy, so a caller may change its result and the next call still reports the same
  // list. An empty list stands for a system where nothing is missing.
  std::vector<std::string> missing_permissions() override { return missing_; }

  std::vector<platform::ScreenInfo> displays() override { return {}; }
  std::expected<std::unique_ptr<platform::CaptureHandle>, std::string> start_capture(uint32_t, uint32_t, uint32_t,
                                                                                     platform::FrameCallback) override {
    // The failure has to be spelled out: returning {} would make a successful result that holds a
    // null handle, and the caller would take it for a running capture.
    return std::unexpected(std::string("unsupported"));
  }
  void inject(uint32_t, const platform::InputEvent&) override {}
  platform::WindowProbe probe_window(uint32_t, const platform::InputEvent&) override { return {}; }
  // The braces make an empty optional, which means no text at all and is not the same as an empty
  // string.
  std::optional<std::string> clipboard_text() override { return {}; }
  void set_clipboard_text(const std::string&) override {}
  std::optional<platform::ScreenInfo> all_displays() override { return {}; }
  std::optional<platform::ClipboardImage> clipboard_image() override { return {}; }
  void set_clipboard_image(uint32_t, uint32_t, std::span<const uint8_t>) override {}
  std::vector<std::filesystem::path> clipboard_files() override { return {}; }
  void set_clipboard_files(const std::vector<std::filesystem::path>&) override {}
  std::vector<platform::DisplayMode> display_modes(uint32_t) override { return {}; }
  // A default Status is the success value, so the mode change counts as done although nothing
  // happens. Failure needs std::unexpected, as in unsupported_action.
  platform::Status set_display_mode(uint32_t, uint32_t, uint32_t) override { return {}; }
  void restore_display_mode(uint32_t) override {}
  platform::Status hide_wallpaper() override { return {}; }
  void restore_wallpaper() override {}
  std::optional<platform::HostScreenState> host_state() override { return {}; }
  void wake_display() override {}
  bool cad_supported() override { return false; }
  platform::DiagReport diagnostics() override { return {}; }
  platform::Status unsupported_action() override { return std::unexpected(std::string("unsupported")); }

 private:
  std::vector<std::string> missing_;
};

}  // namespace tqv_test
