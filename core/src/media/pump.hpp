// A session's video pump: the encoder thread, the track-writer task and the
// capture feeding them, started and restarted by the session and stopped
// when the pump is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "async/runtime.hpp"
#include "media/encoder.hpp"
#include "media/pump_encoders.hpp"
#include "media/pump_loop.hpp"
#include "media/pump_shared.hpp"
#include "media/video_track.hpp"
#include "platform/platform.hpp"

namespace tqv_core::media {

// Seams for tests; the defaults are the real encoders, the steady clock
// and TQV_NO_HW.
struct PumpDeps {
  std::shared_ptr<PumpEncoders> encoders;
  MonoNow now;
  std::optional<bool> hw_allowed;
  // The session's claim on the encoder the host set up ahead; served once
  // the pump's first main encoder is made.
  std::shared_ptr<StandbyClaim> claim;
};

class Pump {
 public:
  // Starts the encoder thread "tqv-encoder" and the track writer on the
  // runtime's executor; no capture yet. Fails only when the thread cannot
  // be created ("watek kodera").
  static std::expected<std::unique_ptr<Pump>, std::string> start(platform::PlatformPtr platform,
                                                                 PumpSharedPtr shared, VideoTrackPtr track,
                                                                 uint32_t ssrc, uint8_t payload_type,
                                                                 H264Profile profile,
                                                                 boost::asio::any_io_executor executor,
                                                                 PumpDeps deps = {});
  // Stops the capture, the encoder thread and, through the channel, the
  // track writer. Waits for none of them.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Starts or restarts the capture of `display` at `capture_width`; every
  // new capture starts with a key frame.
  std::expected<void, std::string> start_capture();

  void set_display(uint32_t display) { display_ = display; }
  void set_capture_width(uint32_t width) { capture_width_ = width; }
  uint32_t display() const { return display_; }
  uint32_t capture_width() const { return capture_width_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  std::chrono::steady_clock::time_point capture_started() const { return capture_started_; }
  platform::CaptureHandle* capture() const { return capture_.get(); }
  const PumpSharedPtr& shared() const { return shared_; }
  // The track writer's end (it ends once the encoder thread is gone and
  // the channel is empty).
  async::JoinHandle<void>& writer() { return writer_; }

 private:
  Pump() = default;

  std::optional<std::string> last_error_;
  std::chrono::steady_clock::time_point capture_started_{};
  PumpSharedPtr shared_;
  platform::PlatformPtr platform_;
  std::unique_ptr<platform::CaptureHandle> capture_;
  uint32_t display_ = 0;
  uint32_t capture_width_ = 0;
  MonoNow now_;
  async::JoinHandle<void> writer_;
};

// The capture's frame callback for a pump's shared record.
platform::FrameCallback pump_frame_callback(PumpSharedPtr shared);

}  // namespace tqv_core::media
