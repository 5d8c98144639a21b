/*
 * Wires a capture source to a detached encoder thread and a track-writer coroutine. Captured
 * frames enter the shared record, the thread encodes them, and the samples cross a bounded channel
 * to the writer. Thread and writer hold their own references to that record, so they can outlive
 * the Pump. Frames flow only after start_capture() succeeds.
 */
#include "media/pump.hpp"

#include <pthread.h>

#include <thread>

#include "log/log.hpp"
#include "media/select_encoder.hpp"
#include "media/track_writer.hpp"

namespace tqv_core::media {

platform::FrameCallback pump_frame_callback(PumpSharedPtr shared) {
  return [shared = std::move(shared)](I420Frame frame) { shared->deliver(std::move(frame)); };
}

std::expected<std::unique_ptr<Pump>, std::string> Pump::start(platform::PlatformPtr platform, PumpSharedPtr shared,
                                                              VideoTrackPtr track, uint32_t ssrc,
                                                              uint8_t payload_type, H264Profile profile,
                                                              boost::asio::any_io_executor executor, PumpDeps deps) {
  MonoNow now = deps.now ? deps.now : MonoNow([] { return std::chrono::steady_clock::now(); });
  auto encoders = deps.encoders ? deps.encoders : default_pump_encoders();
  const bool hw_allowed = deps.hw_allowed.value_or(!hw_disabled_by_env());

  // With four samples waiting, a fifth is refused, not queued; the pump loop then drops it and
  // owes a key frame.
  auto [tx, rx] = make_sample_channel(4);
  try {
    // The lambda is mutable because the move-only sender is moved on into the loop, whose end
    // closes the channel and lets the writer finish.
    std::thread thread([shared, tx = std::move(tx), profile, encoders, now, hw_allowed,
                        claim = std::move(deps.claim)]() mutable {
      pthread_setname_np(pthread_self(), "tqv-encoder");
      try {
        pump_loop(shared, std::move(tx), profile, encoders, now, hw_allowed, std::move(claim));
      } catch (const std::exception& e) {
        TQV_ERROR("tqv_core::pump", "PANIKA: {}", e.what());
      }
      // Reached after a normal return and after a caught std::exception alike.
      shared->mark_encoder_exited();
    });
    thread.detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("watek kodera"));
  }

  std::unique_ptr<Pump> pump(new Pump());
  pump->writer_ = async::spawn(executor,
                               pump_track_writer(std::move(rx), std::move(track), shared, ssrc, payload_type, now),
                               "pump_track_writer");
  // Must precede the move of shared below, which leaves the parameter null.
  pump->capture_width_ = shared->settings().capture_width;
  pump->shared_ = std::move(shared);
  pump->platform_ = std::move(platform);
  pump->now_ = now;
  pump->capture_started_ = now();
  return pump;
}

std::expected<void, std::string> Pump::start_capture() {
  capture_started_ = now_();
  capture_.reset();  // its thread stops before the new capture starts
  auto started = platform_->start_capture(display_, 60, capture_width_, pump_frame_callback(shared_));
  // On failure capture_ stays empty, as the old capture is already gone.
  if (!started) {
    last_error_ = started.error();
    return std::unexpected(started.error());
  }
  capture_ = std::move(*started);
  last_error_.reset();
  shared_->request_key();
  return {};
}

Pump::~Pump() {
  capture_.reset();
  if (shared_) shared_->request_stop();
}

}  // namespace tqv_core::media
