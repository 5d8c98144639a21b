// The capture layer on X: "duplication" is an XShm copy of the display's
// rectangle taken only when XDamage reports a change there, with the
// pointer's shape from XFixes and its position polled each wait; "GDI" is a
// plain XGetImage with the pointer drawn in. Each capture thread has its own
// connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/capture/capture_loop.hpp"
#include "platform/x11/x_display.hpp"

namespace tqv_core::platform::x11 {

// Decides, before each opening of a duplication, whether it fails and with
// which text (tests use it to exercise the fallbacks).
using OpenFault = std::function<std::optional<std::string>(const DisplayInfo&)>;

class XCaptureBackend : public CaptureBackend {
 public:
  XCaptureBackend(std::string display_name, OpenFault fault);
  ~XCaptureBackend() override;

  std::expected<std::unique_ptr<DuplicationSource>, std::string> open_duplication(const DisplayInfo& display) override;
  std::unique_ptr<GdiSurface> open_gdi(const DisplayInfo& display) override;

 private:
  _XDisplay* connection();

  std::string name_;
  OpenFault fault_;
  XDisplayPtr display_;
  std::atomic<bool> dead_{false};
};

// Screen copies made by duplication sources in this process (a still screen
// must make none).
uint64_t x_duplication_grabs();
// Pixels those copies read: a small change must cost a small copy.
uint64_t x_duplication_grabbed_pixels();

}  // namespace tqv_core::platform::x11
