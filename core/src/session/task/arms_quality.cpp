// Quality requests, the wallpaper, summary notes and the one-second tick.
#include "log/log.hpp"
#include "media/pump_loop.hpp"
#include "media/select_encoder.hpp"
#include "records/json_write.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

StreamContext Running::stream_context() {
  return StreamContext{*s_, *rt_.clock, *rt_.blocking, [this](records::HostMsg::Body msg) { send(std::move(msg)); }};
}

asio::awaitable<void> Running::prepare_stream_state() {
  if (rt_.pump_deps.hw_allowed) co_return;  // known from the start
  auto probe = [] { return media::hardware_encoder_available(); };
  const bool hw = co_await blocking(std::move(probe));
  if (hw) stream_.emplace(prepare_stream(*s_->platform, true, codec_.profile, rt_.clock->now(), unix_now_ms()));
}

asio::awaitable<void> Running::on_quality(const M::Quality& m) {
  if (auto request = quality_requests_.offer(m.request, rt_.clock->now())) {
    apply_quality(*request);
    // The new quality reaches the pump at once, not a second later.
    if (tick_) tick_->reset();
  } else {
    tick_for_waiting_quality();
  }
  co_return;
}

// A burst's newest request comes with the tick once it has settled.
void Running::tick_for_waiting_quality() {
  const auto due = quality_requests_.due_at();
  if (due && tick_ && tick_->next() > *due) tick_->reset_at(*due);
}

void Running::apply_quality(const Request& request) {
  TQV_INFO(kTarget, "sesja {}: tryb jakosci {}", s_->session_id, request_debug(request));
  stream_->quality.apply_request(request);
}

asio::awaitable<void> Running::on_wallpaper(const M::Wallpaper& m) {
  auto cx = stream_context();
  co_await on_wallpaper_request(cx, *stream_, m.hide);
}

void Running::on_event(const M::Event& m) { note_event(m.kind, m.data); }

// A note for the end-of-session summary.
void Running::note_event(std::string_view kind, nlohmann::json data) {
  stream_->summary.event(rt_.clock->now(), std::string(kind), data);
}

asio::awaitable<void> Running::on_tick() {
  co_await watch_viewer();
  if (!s_->ended.load()) {
    if (auto request = quality_requests_.take_due(rt_.clock->now())) apply_quality(*request);
    else tick_for_waiting_quality();  // a tick before the burst settled
  }
  PeerLink* peer = peer_.get();
  auto read = [peer] { return peer->stats(); };
  const StatsReport report = co_await blocking(std::move(read));
  auto cx = stream_context();
  co_await session_tick(cx, *stream_, pump_.get(), report, peer_ ? peer_->link_feedback() : std::nullopt);
  // Retransmissions and the pace follow what is sent: under a send limit
  // a share of the bitrate would overfill the link on its own.
  if (peer_) peer_->set_send_target(media::sendable(pump_settings(stream_->targets)));
}

asio::awaitable<void> Running::send_summary() {
  // The transfer states still queued join the timeline, each at its own time.
  std::vector<std::pair<std::uint64_t, nlohmann::json>> transfers;
  if (s_->clip) {
    for (auto& record : s_->clip->take_events()) transfers.emplace_back(record.unix_ms, std::move(record.data));
  }
  SessionSummary summary = end_summary(*stream_, s_->session_id, rt_.clock->now(), transfers);
  send(records::HostMsg::Json{summary});
  report(host::SessionEvent::Summary{s_->session_id, std::move(summary)});
  co_return;
}

asio::awaitable<void> Running::wallpaper_at_end() {
  if (!stream_ || !stream_->wallpaper.hidden) co_return;
  stream_->wallpaper.hidden = false;
  auto platform = s_->platform;
  auto release = [platform] { release_wallpaper_hidden(*platform); };
  co_await blocking(std::move(release));
  // Reported after the session has left the host's table; the host service
  // forwards it all the same.
  report(host::SessionEvent::Wallpaper{s_->session_id, false});
}

}  // namespace tqv_core::session
