// What the session task keeps about its stream: the size cap, the adaptive
// quality with its estimator and targets, the summary collector, the
// wallpaper choice and the tick's own records. Owned by the task alone; the
// pump sees only the targets written into its settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/clock.hpp"
#include "media/pump.hpp"
#include "records/host_msg.hpp"
#include "session/quality.hpp"
#include "session/sdp.hpp"
#include "session/summary.hpp"
#include "session/task/session_shared.hpp"
#include "session/wallpaper_hiding.hpp"
#include "webrtc/data_channel.hpp"

namespace tqv_core::session {

using SizeCap = std::pair<std::uint32_t, std::uint32_t>;
inline constexpr SizeCap kDefaultSizeCap{3840, 2160};
inline constexpr SizeCap kHardwareSizeCap{4096, 2304};

struct StreamState {
  StreamState(SizeCap cap, std::pair<std::uint32_t, std::uint32_t> display, Instant now, std::uint64_t unix_ms);

  SizeCap cap;
  QualityState quality;
  BitrateEstimator estimator;
  BitrateEstimate estimate;
  // The current targets; written into the running pump's settings.
  EncoderTargets targets;
  SummaryCollector summary;
  WallpaperState wallpaper;
  std::uint8_t profile = 0;  // of the negotiated H.264 format

  // The tick's records.
  media::PumpStats previous;
  Instant previous_tick;
  std::optional<ReceiverTotals> previous_rr;
  std::uint64_t link_reports = 0;  // transport-wide feedback reports taken so far
  std::uint64_t ticks = 0;
  std::optional<std::string> last_host_state;
  std::optional<Instant> last_wake;
  std::optional<std::string> last_error;
};

// What the stream code needs of the session around it.
struct StreamContext {
  SessionShared& s;
  async::Clock& clock;
  boost::asio::thread_pool& blocking;
  // A host message to the viewer; nothing while no control channel is open.
  std::function<void(records::HostMsg::Body)> send;
};

// Preparation: the size cap from the hardware check, the quality state for
// display 0, the first estimate and targets.
StreamState prepare_stream(platform::Platform& platform, bool hw_encoding, std::uint8_t profile, Instant now,
                           std::uint64_t unix_ms);

// The main encoder the session's first frames of `display` will ask for, as
// far as it can be told before the stream starts (the size of the capture's
// frames, the first targets' bitrate and rate).
media::EncoderSettings first_encoder_settings(platform::Platform& platform, bool hw_encoding, std::uint8_t profile,
                                              std::uint32_t display, Instant now);

// New targets (after a display switch or an authorisation): the quality
// state refitted to the display, targets without a busy stream, into the pump.
void refit_stream(StreamState& st, platform::Platform& platform, std::uint32_t display, Instant now,
                  media::Pump* pump);

// One statistics tick over the given report; before authorisation `pump` is
// null and nothing touches a pump.
// `link` is the viewer's newest transport-wide feedback, when it sends any.
boost::asio::awaitable<void> session_tick(StreamContext& cx, StreamState& st, media::Pump* pump,
                                          const StatsReport& report,
                                          std::optional<LinkFeedback> link = std::nullopt);

// Hides or shows the wallpaper for this session when that changes its state;
// the viewer hears of a change done.
boost::asio::awaitable<void> set_wallpaper_hidden(StreamContext& cx, WallpaperState& wallpaper, bool hide,
                                                  bool automatic);

// The viewer's wallpaper message: a new request, the rule decides again.
boost::asio::awaitable<void> on_wallpaper_request(StreamContext& cx, StreamState& st, std::optional<bool> hide);

// The summary of an authorised session at its end: the transfer events still
// queued (each at its own Unix-millisecond time) join the timeline first.
SessionSummary end_summary(StreamState& st, const std::string& session_id, Instant now,
                           const std::vector<std::pair<std::uint64_t, nlohmann::json>>& transfers);

// How long a session's end waits for the viewer's close at most: a slow link
// can take seconds to deliver the summary. When the whole host stops, the
// program's quit waits for the sessions within its own few seconds, and a
// viewer that has not answered in one is likely gone.
inline constexpr auto kEndDeliveryLimit = std::chrono::seconds(5);
inline constexpr auto kEndDeliveryLimitAtHostStop = std::chrono::seconds(1);

// Closes the channel and waits (at most `limit`) until the other side has
// closed its end too. The stack's send only queues, and a buffered amount of
// 0 says only that the SCTP stack below has taken the bytes (it may still
// hold them, or they may sit in the transport's queues); closing the
// connection then can lose them. Closing the channel resets its stream after
// everything sent before it, and the viewer answers the reset only once it
// has all of that, so the channel reads closed once the last message has
// arrived. No channel, or one already closed: nothing to wait for. A
// connection that closes or fails meanwhile (`gone`) delivers nothing more:
// the wait ends then too.
boost::asio::awaitable<void> close_when_delivered(async::Clock& clock, boost::asio::thread_pool& blocking,
                                                  webrtc::DataChannelPtr channel, async::Clock::duration limit,
                                                  const std::atomic<bool>& gone);

}  // namespace tqv_core::session
