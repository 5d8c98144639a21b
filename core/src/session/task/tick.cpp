// The body of the session's one-second tick.
#include <chrono>

#include "log/log.hpp"
#include "session/quality_report.hpp"
#include "session/task/stream_state.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";
constexpr auto kWakeEvery = std::chrono::seconds(5);
constexpr auto kSilentAfter = std::chrono::seconds(4);
constexpr double kPictureLost = 0.5;
// A window that lost this much while the target fell sharply (as the pump
// counts a fall): the key frame asked for at the last fall was made for a
// rate the link does not have, and was lost with the rest.
constexpr double kLossOnFall = 0.1;

std::uint64_t delta(std::uint64_t current, std::uint64_t previous) {
  return current > previous ? current - previous : 0;
}

std::string member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? std::string("null") : it->dump();
}

std::uint64_t kbps(const nlohmann::json& obj) {
  const auto it = obj.find("bitrate");
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>() / 1000;
}

void restart_capture(media::Pump& pump, std::uint32_t display, std::uint32_t width, std::string* error) {
  pump.set_display(display);
  pump.set_capture_width(width);
  auto started = pump.start_capture();
  if (!started && error) *error = started.error();
}

}  // namespace

boost::asio::awaitable<void> session_tick(StreamContext& cx, StreamState& st, media::Pump* pump,
                                          const StatsReport& report, std::optional<LinkFeedback> link) {
  SessionShared& s = cx.s;
  const Instant now = cx.clock.now();
  const std::uint32_t active = s.active_display.load();

  // 2. Counters (read first: what was sent is half of what got through).
  const media::PumpStats cur = pump ? pump->shared()->read_stats_and_clear_qp() : media::PumpStats{};
  const double dt = std::max(std::chrono::duration<double>(now - st.previous_tick).count(), 0.001);

  // 1. Statistics. The viewer's transport-wide feedback, when a report came
  // since the last tick, stands for the receiver report's loss: it covers
  // the last fraction of a second, where a receiver report may be a second
  // old (after a step down it still tells of the old rate, and what was
  // sent since times what it lost is far below what the link takes). The
  // round-trip time is the receiver report's either way.
  const auto rr = receiver_report(report, &st.previous_rr);
  const bool fresh_link = link && link->reports != st.link_reports;
  // Most of a window lost (a step down, a link that came back): the viewer
  // has nothing to decode the next frames against, and its own request
  // comes only once it has given up asking for the lost packets. Asked for
  // once the new targets are stored, so the key frame fits the new rate,
  // and to the size limit of a link that drops what it cannot take.
  bool picture_lost = fresh_link && link->loss > kPictureLost;
  if (fresh_link) {
    const double before = st.estimate.target;
    st.link_reports = link->reports;
    st.estimate = st.estimator.update_from_link(now, *link, rr ? rr->rtt_ms : std::nullopt);
    if (link->loss > kLossOnFall && st.estimate.target < media::kSharpFall * before) picture_lost = true;
  } else {
    std::optional<double> delivered;
    if (rr && pump) delivered = static_cast<double>(delta(cur.bytes, st.previous.bytes)) * 8 / dt * (1 - rr->loss);
    st.estimate =
        st.estimator.update(now, rr.has_value(), rr ? rr->loss : 0, rr ? rr->rtt_ms : std::nullopt, delivered);
  }

  const std::uint64_t captured = delta(cur.captured, st.previous.captured);
  const double encoded_rate = static_cast<double>(delta(cur.frames, st.previous.frames)) / dt;
  const bool busy = captured >= 2;

  // 3. The software encoder cannot take the hardware sizes.
  if (cur.encoder == "openh264" && st.cap != kDefaultSizeCap && !st.targets.best) {
    st.cap = kDefaultSizeCap;
    const auto [w, h] = display_size(*s.platform, active);
    st.quality.set_source(w, h, st.cap.first, st.cap.second);
  }

  // 4-5. Frame rate, display size.
  st.quality.step_fps(now, encoded_rate, busy);
  const auto [src_w, src_h] = display_size(*s.platform, active);
  const bool new_size = src_w != st.quality.src_w || src_h != st.quality.src_h;
  if (new_size) {
    TQV_INFO(kTarget, "sesja {}: ekran {} ma teraz {}x{}", s.session_id, active, src_w, src_h);
    st.quality.set_source(src_w, src_h, st.cap.first, st.cap.second);
  }

  // 6. Targets.
  st.targets = st.quality.targets(now, st.estimate, busy);
  if (pump) store_targets(*pump->shared(), st.targets);
  if (pump && picture_lost) pump->shared()->request_limited_key();

  // 7. Capture restart.
  if (pump && (new_size || st.targets.width != pump->capture_width() || pump->capture() == nullptr)) {
    std::string error;
    restart_capture(*pump, active, st.targets.width, &error);
    if (!error.empty()) s.events.send(host::SessionEvent{host::SessionEvent::CaptureError{s.session_id, error}});
  }

  // 8-9. Live statistics and the periodic line.
  nlohmann::json stats = quality_report(cur, st.previous, dt, st.targets, st.estimate, st.quality, st.profile);
  if (st.ticks % 30 == 0) {
    TQV_INFO(kTarget, "sesja {}: {} {}x{} {}fps {}kb/s cel {}kb/s qp {} (min {} max {}) dosylanie qp {} tryb {} plan {}px{}",
             s.session_id, member(stats, "encoder"), member(stats, "w"), member(stats, "h"), member(stats, "fps"),
             kbps(stats), st.targets.bitrate / 1000, member(stats, "qp"), member(stats, "qp_min"),
             member(stats, "qp_max"), member(stats, "refine_qp"), member(stats, "mode"), st.targets.width,
             st.targets.best ? " (programowy)" : "");
  }
  ++st.ticks;

  // 10-11. Sample, route, send.
  st.summary.record_sample(now, stats, src_w, src_h);
  st.summary.set_route(now, connection_route(report));
  cx.send(records::HostMsg::Stats{std::move(stats)});

  // 12. Host screen state, told when it changes.
  const auto state = s.platform->host_state();
  std::optional<std::string> state_text;
  if (state) state_text = std::string(platform::host_state_word(*state));
  if (state_text != st.last_host_state) {
    const std::string word = state_text.value_or("normal");
    TQV_INFO(kTarget, "sesja {}: stan ekranu hosta {}", s.session_id, word);
    cx.send(records::HostMsg::HostState{word, s.platform->cad_supported()});
    if (!state && pump) restart_capture(*pump, active, st.targets.width, nullptr);
    st.last_host_state = state_text;
  }

  // 13. Display wake, at most every 5 s.
  if (state == platform::HostScreenState::DisplayOff &&
      (!st.last_wake || now < *st.last_wake || now - *st.last_wake >= kWakeEvery)) {
    st.last_wake = now;
    s.platform->wake_display();
  }

  // 14. Wallpaper.
  const bool hide = auto_wallpaper_decision(st.wallpaper, now, st.estimate.target, st.quality.mode);
  co_await set_wallpaper_hidden(cx, st.wallpaper, hide, !st.wallpaper.request.has_value());

  // 15. A pipeline that yields nothing is told once.
  if (pump && pump->capture_started() + kSilentAfter <= now) {
    std::optional<std::string> code, msg;
    if (cur.captured == 0) {
      code = "capture_failed";
      if (pump->last_error()) msg = *pump->last_error();
      else if (pump->capture() && pump->capture()->error()) msg = *pump->capture()->error();
      else msg = "no frames from screen capture";
    } else if (cur.frames == 0) {
      code = "encode_failed";
      msg = "encoder " + cur.encoder + " produced no frames";
    }
    if (code && code != st.last_error) {
      TQV_WARN(kTarget, "sesja {}: {}: {}", s.session_id, *code, *msg);
      cx.send(records::HostMsg::Error{*code, *msg});
      if (*code == "capture_failed") s.events.send(host::SessionEvent{host::SessionEvent::CaptureError{s.session_id, *msg}});
      st.last_error = code;
    } else if (!code && cur.frames != 0) {
      st.last_error.reset();
    }
  }

  // 16.
  st.previous = cur;
  st.previous_tick = now;
}

}  // namespace tqv_core::session
