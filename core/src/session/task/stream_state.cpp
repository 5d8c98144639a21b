/*
 * Works out the stream's size and rate targets, hides or restores the wallpaper, and closes a data
 * channel once its last message has got through. prepare_stream builds the state for display 0 and
 * refit_stream moves it to the display in use; first_encoder_settings runs both on a temporary
 * state to foretell the encoder. A wallpaper request resets the rule's memory, then takes the same
 * path as an automatic change. Blocking work goes to the pool, and time comes from the clock
 * passed in.
 */
#include "session/task/stream_state.hpp"

#include <exception>

#include "async/runtime.hpp"
#include "log/log.hpp"
#include "platform/capture_sizes.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";

}  // namespace

StreamState::StreamState(SizeCap cap_, std::pair<std::uint32_t, std::uint32_t> display, Instant now,
                         std::uint64_t unix_ms)
    : cap(cap_),
      quality(display.first, display.second, cap_.first, cap_.second),
      estimator(display.first, display.second),
      summary(now, unix_ms),
      previous_tick(now) {}

StreamState prepare_stream(platform::Platform& platform, bool hw_encoding, std::uint8_t profile, Instant now,
                           std::uint64_t unix_ms) {
  StreamState st(hw_encoding ? kHardwareSizeCap : kDefaultSizeCap, display_size(platform, 0), now, unix_ms);
  st.profile = profile;
  // No receiver report exists yet, so this estimate comes from the estimator's starting state. It
  // has to precede the targets, which are computed from it.
  st.estimate = st.estimator.update(now, false, 0, std::nullopt);
  st.targets = st.quality.targets(now, st.estimate, false);
  return st;
}

media::EncoderSettings first_encoder_settings(platform::Platform& platform, bool hw_encoding, std::uint8_t profile,
                                              std::uint32_t display, Instant now) {
  // The state is dropped on return, so its summary can start at Unix time 0, and the null pump
  // below means that no running settings are touched.
  StreamState st = prepare_stream(platform, hw_encoding, profile, now, 0);
  refit_stream(st, platform, display, now, nullptr);
  const auto [w, h] = display_size(platform, display);
  const auto [tw, th] = platform::capture_target_size(w, h, st.targets.width);
  return media::EncoderSettings{.width = tw, .height = th, .bitrate = st.targets.bitrate, .fps = st.targets.fps,
                                .profile = static_cast<media::H264Profile>(profile)};
}

void refit_stream(StreamState& st, platform::Platform& platform, std::uint32_t display, Instant now,
                  media::Pump* pump) {
  const auto [w, h] = display_size(platform, display);
  // The source size goes in before the targets are computed, as they depend on it. The last
  // bitrate estimate is kept across the switch.
  st.quality.set_source(w, h, st.cap.first, st.cap.second);
  st.targets = st.quality.targets(now, st.estimate, false);
  if (pump) store_targets(*pump->shared(), st.targets);
}

boost::asio::awaitable<void> set_wallpaper_hidden(StreamContext& cx, WallpaperState& wp, bool hide, bool automatic) {
  if (hide == wp.hidden) co_return;
  // After a failure, hiding is not tried again until a new request clears the mark; otherwise each
  // tick would repeat it. Restoring is still allowed.
  if (hide && wp.failed) co_return;
  auto platform = cx.s.platform;
  auto job = [platform, hide]() -> std::expected<void, std::string> {
    // An exception becomes an error here, so a wallpaper that cannot be changed costs a warning
    // and not the session.
    try {
      if (hide) return hold_wallpaper_hidden(*platform);
      release_wallpaper_hidden(*platform);
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  const auto done = co_await async::run_blocking(cx.blocking, std::move(job));
  if (!done) {
    TQV_WARN(kTarget, "sesja {}: ukrycie tapety: {}", cx.s.session_id, done.error());
    wp.failed = true;
    co_return;
  }
  // The state changes and both sides are told only after the job has succeeded; a failed change
  // leaves `hidden` as it was.
  wp.hidden = hide;
  TQV_INFO(kTarget, "sesja {}: tapeta {}", cx.s.session_id, hide ? "ukryta" : "przywrocona");
  cx.send(records::HostMsg::Wallpaper{hide, automatic});
  // The application shows the host's wallpaper state too.
  cx.s.events.send(host::SessionEvent{host::SessionEvent::Wallpaper{cx.s.session_id, hide}});
}

boost::asio::awaitable<void> on_wallpaper_request(StreamContext& cx, StreamState& st, std::optional<bool> hide) {
  st.wallpaper.request = hide;
  // Both timers start afresh, so time counted before the request does not sway the new decision,
  // and an earlier failure no longer blocks hiding.
  st.wallpaper.low_since.reset();
  st.wallpaper.high_since.reset();
  st.wallpaper.failed = false;
  const bool decision = auto_wallpaper_decision(st.wallpaper, cx.clock.now(), st.estimate.target, st.quality.mode);
  co_await set_wallpaper_hidden(cx, st.wallpaper, decision, !st.wallpaper.request.has_value());
}

SessionSummary end_summary(StreamState& st, const std::string& session_id, Instant now,
                           const std::vector<std::pair<std::uint64_t, nlohmann::json>>& transfers) {
  for (const auto& [unix_ms, event] : transfers) st.summary.event_at(unix_ms, "transfer", event);
  return build_session_summary(st.summary, now, session_id);
}

boost::asio::awaitable<void> close_when_delivered(async::Clock& clock, boost::asio::thread_pool& blocking,
                                                  webrtc::DataChannelPtr channel, async::Clock::duration limit,
                                                  const std::atomic<bool>& gone) {
  if (!channel || channel->is_closed() || gone.load()) co_return;
  // One deadline covers both waits: with a limit of 5 s, 3 s spent on the handover leave 2 s for
  // the viewer's close.
  const auto until = clock.now() + limit;
  // A close while the last message is still on its way into the SCTP stack
  // would drop it.
  while (!channel->handed_over() && clock.now() < until && !gone.load()) {
    co_await async::sleep_for(clock, std::chrono::milliseconds(20));
  }
  // Reached after a timeout or a lost connection as well, so the channel is closed in those cases
  // too.
  auto close_channel = [channel] { channel->close(); };
  co_await async::run_blocking(blocking, std::move(close_channel));
  while (!channel->is_closed() && clock.now() < until && !gone.load()) {
    co_await async::sleep_for(clock, std::chrono::milliseconds(20));
  }
  // The deadline minus the limit gives back the start: until 15 s with a limit of 5 s means 10 s,
  // so at 12 s the line reports 2000 ms.
  TQV_DEBUG("tqv_core::session", "kanal {}: zamkniety {} po {} ms", channel->label(), channel->is_closed(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - (until - limit)).count());
}

}  // namespace tqv_core::session
