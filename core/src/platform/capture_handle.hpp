// A running screen capture, owned by whoever started it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "media/i420_frame.hpp"

namespace tqv_core::platform {

// Called on the capture thread once per delivered frame, in capture order;
// the thread goes on only when it returns.
using FrameCallback = std::function<void(media::I420Frame)>;

// Dropping the handle asks the capture thread to stop; it does not wait.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // The capture thread's last error; cleared by every delivered frame.
  virtual std::optional<std::string> error() const = 0;
};

}  // namespace tqv_core::platform
