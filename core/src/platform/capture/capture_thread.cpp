/*
 * Runs a capture backend on its own detached thread and hands the caller a handle to it. Nobody
 * joins the thread, so the two sides meet only in the shared state: the handle sets stop and reads
 * the error, and the thread sets finished once the backend is destroyed.
 */
#include "platform/capture/capture_thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace tqv_core::platform {

namespace {

class ThreadCaptureHandle : public CaptureHandle {
 public:
  explicit ThreadCaptureHandle(std::shared_ptr<CaptureShared> shared) : shared_(std::move(shared)) {}
  ~ThreadCaptureHandle() override { shared_->stop.store(true); }
  std::optional<std::string> error() const override { return shared_->error(); }

 private:
  std::shared_ptr<CaptureShared> shared_;
};

}  // namespace

std::expected<std::unique_ptr<CaptureHandle>, std::string> start_capture_thread(
    std::unique_ptr<CaptureBackend> backend, std::shared_ptr<CaptureClock> clock, CaptureParams params,
    std::shared_ptr<CaptureShared> shared) {
  if (!shared) shared = std::make_shared<CaptureShared>();
  if (!clock) clock = std::make_shared<RealCaptureClock>();
  try {
    // shared is copied into the thread, not moved, because the handle returned below needs it too.
    std::thread thread([backend = std::move(backend), clock, params = std::move(params), shared]() mutable {
      pthread_setname_np(pthread_self(), "tqv-dxgi");
      // An exception leaving the thread function would end the whole process, so it is logged here
      // instead.
      try {
        capture_loop(*backend, *clock, params, *shared);
      } catch (const std::exception& e) {
        TQV_ERROR("tqv_core::platform", "przechwytywanie: nieoczekiwany blad: {}", e.what());
      }
      // The backend's system objects go with the thread.
      backend.reset();
      shared->finished.store(true);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::make_unique<ThreadCaptureHandle>(std::move(shared));
}

}  // namespace tqv_core::platform
