// The task that writes the pump's encoded samples to the session's video
// track, giving each its duration from the spacing of the timestamps and
// measuring host-side latency into the pump's statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "async/waker.hpp"
#include "media/pump_channel.hpp"
#include "media/pump_loop.hpp"
#include "media/pump_shared.hpp"
#include "media/video_track.hpp"

namespace tqv_core::media {

// Sample durations: 33 ms for the first, then the (non-negative) distance
// to the previous timestamp.
class SampleTiming {
 public:
  std::chrono::nanoseconds next(std::chrono::steady_clock::time_point timestamp);

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Writes one sample and books it; what the task does per sample.
void write_one_sample(EncodedSample sample, SampleTiming& timing, VideoTrack& track, PumpShared& shared,
                      uint32_t ssrc, uint8_t payload_type, const MonoNow& now);

// Runs until the channel is closed and empty.
boost::asio::awaitable<void> pump_track_writer(SampleReceiver receiver, VideoTrackPtr track, PumpSharedPtr shared,
                                        uint32_t ssrc, uint8_t payload_type, MonoNow now);

}  // namespace tqv_core::media
