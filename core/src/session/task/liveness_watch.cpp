// A viewer that has gone quiet: its held input let go, then its session
// ended as a failed connection (the host service closes it from there, and
// the end releases everything else).
#include "log/log.hpp"
#include "session/task/callbacks.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

boost::asio::awaitable<void> Running::watch_viewer() {
  if (!peer_ || s_->ended.load()) co_return;
  const auto now = rt_.clock->now();
  const auto verdict = liveness_.observe(now, peer_->inbound_packets());
  if (verdict == ViewerLiveness::Verdict::Alive) co_return;
  const auto silent = liveness_.silent_for(now).value_or(std::chrono::milliseconds(0));
  if (verdict == ViewerLiveness::Verdict::ReleaseInput) {
    TQV_INFO(kTarget, "sesja {}: podglad milczy od {} ms - puszczam trzymane klawisze i przyciski", s_->session_id,
             silent.count());
    co_await release_input();
    co_return;
  }
  TQV_WARN(kTarget, "sesja {}: podglad milczy od {} ms - polaczenie utracone", s_->session_id, silent.count());
  // Nothing more reaches a viewer that has gone: the end waits for no
  // delivery.
  s_->connection_gone.store(true);
  co_await release_input();
  report_session_end(*s_, "failed");
}

}  // namespace tqv_core::session
