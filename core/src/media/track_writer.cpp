/*
 * Takes encoded samples from the channel one by one, derives each duration, writes the sample to
 * the track and books its delay. The timing state lives as long as the loop, and a failed write is
 * logged without ending it.
 */
#include "media/track_writer.hpp"

#include "log/log.hpp"

namespace tqv_core::media {

using namespace std::chrono_literals;

std::chrono::nanoseconds SampleTiming::next(std::chrono::steady_clock::time_point timestamp) {
  std::chrono::nanoseconds d = 33ms;
  // Timestamps 0, 40, 30 and 70 ms give 33, 40, 0 and 40 ms: a step back yields zero and becomes
  // the new reference.
  if (previous_) d = std::max(std::chrono::nanoseconds(timestamp - *previous_), std::chrono::nanoseconds::zero());
  previous_ = timestamp;
  return d;
}

void write_one_sample(EncodedSample sample, SampleTiming& timing, VideoTrack& track, PumpShared& shared,
                      uint32_t ssrc, uint8_t payload_type, const MonoNow& now) {
  const auto timestamp = sample.timestamp;
  VideoSample out{std::move(sample.data), timestamp, timing.next(timestamp)};
  auto written = track.write_sample(std::move(out), ssrc, payload_type);
  if (!written) {
    TQV_DEBUG("tqv_core::pump", "zapis probki: {}", written.error());
    // Leaves both counters alone, so latency_us / written stays the mean over written samples.
    return;
  }
  const auto latency = now() - timestamp;
  // A negative latency would wrap to a huge unsigned number.
  const uint64_t us =
      latency.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(latency).count());
  shared.with_stats([&](PumpStats& st) {
    st.latency_us += us;
    st.written += 1;
  });
}

boost::asio::awaitable<void> pump_track_writer(SampleReceiver receiver, VideoTrackPtr track, PumpSharedPtr shared,
                                        uint32_t ssrc, uint8_t payload_type, MonoNow now) {
  SampleTiming timing;
  for (;;) {
    std::optional<EncodedSample> sample = co_await receiver.recv();
    if (!sample) break;
    write_one_sample(std::move(*sample), timing, *track, *shared, ssrc, payload_type, now);
  }
  receiver.close();
}

}  // namespace tqv_core::media
