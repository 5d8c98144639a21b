// The host tick: every deadline of the session table.
#include <cmath>
#include <limits>

#include "host/host_service.hpp"
#include "order/host_selection.hpp"

namespace tqv_core::host {

// Applies the host's time rules: forgets viewers whose reconnect window has passed, warns of and
// enforces session time limits, and ends sessions whose hello or local answer is overdue. The
// limit pass gathers ids and warnings and acts on them after the loop, because closing a session
// while iterating the table could invalidate the iteration. A limit is warned of at most once, and
// a session already past its limit is closed without a warning.
void host_tick(HostService& s, Instant now) {
  std::erase_if(s.recent_sessions, [&](const auto& kv) {
    const Instant ended = kv.second.ended_at;
    return ended <= now && now - ended > kReconnectWindow;
  });

  std::vector<std::string> to_close;
  std::vector<std::pair<std::string, uint64_t>> warned;
  for (auto& [id, e] : s.sessions) {
    if (!e.limit_deadline) continue;
    if (now >= *e.limit_deadline) {
      to_close.push_back(id);
    } else if (!e.limit_warned && *e.limit_deadline - now <= kLimitWarning) {
      e.limit_warned = true;
      const double left = std::chrono::duration<double>(*e.limit_deadline - now).count();
      const double rounded = std::round(left);
      const uint64_t secs = rounded >= static_cast<double>(std::numeric_limits<uint64_t>::max())
                                ? std::numeric_limits<uint64_t>::max()
                                : static_cast<uint64_t>(rounded);
      post_to_inbox(e, session::SessionMsg::LimitWarning{secs});
      warned.emplace_back(id, secs);
    }
  }
  for (auto& [id, secs] : warned) emit_host_event(s, HostEvent::SessionLimit{id, secs});
  for (const auto& id : to_close) close_session(s, id, "closed", "invite_limit");

  for (const auto& x : order::collect_expired_sessions(s.sessions, now)) {
    // A session whose user was asked is denied; one still without a decision is closed.
    if (x.state == kSessionWaiting)
      deny_session(s, x.id, "timeout");
    else
      close_session(s, x.id, "timeout", "timeout");
  }
}

}  // namespace tqv_core::host
