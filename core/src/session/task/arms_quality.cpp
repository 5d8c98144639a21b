// Quality requests, the wallpaper, summary notes and the one-second tick.
#include "log/log.hpp"
#include "records/json_write.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

asio::awaitable<void> Running::on_quality(const M::Quality& m) {
  TQV_INFO(kTarget, "sesja {}: tryb jakosci {}", s_->session_id, request_debug(m.request));
  co_return;
}

asio::awaitable<void> Running::on_wallpaper(const M::Wallpaper&) {
  TQV_DEBUG(kTarget, "sesja {}: tapeta jeszcze nieobslugiwana", s_->session_id);
  co_return;
}

void Running::on_event(const M::Event& m) { note_event(m.kind, m.data); }

// A note for the end-of-session summary.
void Running::note_event(std::string_view kind, nlohmann::json data) {
  TQV_DEBUG(kTarget, "sesja {}: zdarzenie {} {}", s_->session_id, kind, records::to_compact_text(data));
}

asio::awaitable<void> Running::on_tick() { co_return; }

asio::awaitable<void> Running::send_summary() { co_return; }

asio::awaitable<void> Running::wallpaper_at_end() { co_return; }

}  // namespace tqv_core::session
