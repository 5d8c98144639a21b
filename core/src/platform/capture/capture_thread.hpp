// Starting the capture thread "tqv-dxgi" and the handle that stops it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/capture/capture_loop.hpp"
#include "platform/capture_handle.hpp"

namespace tqv_core::platform {

// The thread owns the backend; the handle and the thread share the state.
// Dropping the handle sets the stop flag and returns at once.
std::expected<std::unique_ptr<CaptureHandle>, std::string> start_capture_thread(
    std::unique_ptr<CaptureBackend> backend, std::shared_ptr<CaptureClock> clock, CaptureParams params,
    std::shared_ptr<CaptureShared> shared = nullptr);

}  // namespace tqv_core::platform
