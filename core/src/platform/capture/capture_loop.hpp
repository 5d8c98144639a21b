// The capture thread's state machine: duplication runs with their first
// GDI picture, GDI periods after three failed openings (and always for the
// all-displays entry), at most one frame per interval and frames only when
// the image or the pointer changed. What "duplication" and "GDI" are is the
// layer's (CaptureBackend); the clock is injected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/pointer.hpp"
#include "platform/capture_handle.hpp"
#include "platform/display_info.hpp"

namespace tqv_core::platform {

// What one wait for the next desktop frame brought.
struct AcquiredFrame {
  bool pointer_moved = false;  // position and visibility below are new
  bool pointer_visible = false;
  int32_t pointer_x = 0;       // the shape's top-left corner, relative to the display
  int32_t pointer_y = 0;
  // A new pointer shape; an empty buffer means it could not be read.
  std::optional<PointerShape> new_shape;
  bool desktop_changed = false;  // a new desktop image is ready to copy
};

// One opened duplication.
class DuplicationSource {
 public:
  virtual ~DuplicationSource() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Waits up to the timeout; nothing new is an empty AcquiredFrame. An error
  // ends the run.
  virtual std::expected<AcquiredFrame, std::string> acquire(std::chrono::milliseconds timeout) = 0;
  // The latest desktop image, tightly packed BGRA of width x height; false
  // when there is none yet or it cannot be read.
  virtual bool copy_image(std::vector<uint8_t>& bgra) = 0;

  // The latest desktop image where it lies, for a conversion without the
  // copy: BGRA of width x height, rows stride bytes apart. The capture may
  // draw into it and puts it back as it was before the next acquire. None
  // when there is no image yet or the source cannot lend it.
  struct ImageView {
    uint8_t* data = nullptr;
    size_t stride = 0;
    size_t size = 0;
  };
  virtual std::optional<ImageView> image_view() { return std::nullopt; }
};

// A grab surface over one rectangle of the screen.
class GdiSurface {
 public:
  virtual ~GdiSurface() = default;
  // The rectangle's pixels with the pointer drawn in, BGRA, top-down.
  virtual bool grab(std::vector<uint8_t>& bgra) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Attaches the thread to the desktop that has the input, where the system
  // has such a thing.
  virtual void follow_input_desktop() {}
  virtual std::expected<std::unique_ptr<DuplicationSource>, std::string> open_duplication(const DisplayInfo& display) = 0;
  virtual std::unique_ptr<GdiSurface> open_gdi(const DisplayInfo& display) = 0;
};

class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class RealCaptureClock : public CaptureClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
};

// Shared by the handle and the thread.
struct CaptureShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  mutable std::mutex mutex;
  std::optional<std::string> last_error;

  void set_error(std::string e);
  void clear_error();
  std::optional<std::string> error() const;
};

struct CaptureParams {
  DisplayInfo display;
  uint32_t fps = 60;
  uint32_t max_width = 0;
  FrameCallback on_frame;
};

// Runs until stop is set; never ends on a failure.
void capture_loop(CaptureBackend& backend, CaptureClock& clock, const CaptureParams& params, CaptureShared& shared);

}  // namespace tqv_core::platform
