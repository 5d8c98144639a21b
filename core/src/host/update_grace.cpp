// The hand-over before an update: the reconnect list written to
// update-grace.json, the active sessions closed with "updating", and the
// restarted program's reading of the list.
#include <map>

#include "async/runtime.hpp"
#include "host/host_service.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "order/host_selection.hpp"
#include "state/grace_file.hpp"

namespace tqv_core::host {

namespace {

namespace asio = boost::asio;
// Lets viewers reconnect without a new acceptance across a restart for an update. Before it,
// grants are gathered from active and recently ended sessions and written to a file, and the
// active sessions are taken down; after it, the file's grants become recent_sessions entries
// again. The file holds wall-clock expiry times, because steady_clock points are not tied to
// calendar time.
constexpr std::string_view kTarget = "tqv_core::host";
using namespace std::chrono_literals;

// Works on copies and shared handles alone, so it does not touch the host service's table. The
// byes go out after 300 ms, which leaves the sessions time to pass on Updating, and the reply
// follows 200 ms later, 500 ms after the start.
asio::awaitable<void> update_handover_task(std::vector<std::pair<std::string, std::string>> closed,
                                           async::QueueSender<records::SignalOut> signal_out,
                                           async::OneShotSender<std::monostate> reply,
                                           std::shared_ptr<async::Clock> clock) {
  co_await async::sleep_for(*clock, 300ms);
  for (const auto& [session, from_id] : closed)
    signal_out.send(records::SignalOut{records::SignalOut::Bye{session, "updating"}});
  co_await async::sleep_for(*clock, 200ms);
  reply.send(std::monostate{});
}

}  // namespace

void prepare_update(HostService& s, const std::filesystem::path& path, async::OneShotSender<std::monostate> reply) {
  const auto ids = order::collect_active_session_ids(s.sessions);
  for (const auto& id : ids) post_to_inbox(s.sessions.at(id), session::SessionMsg::Updating{});

  const uint64_t unix_now = s.unix_now_secs();
  const Instant now = s.now();
  std::vector<state::GraceEntry> list;
  for (const auto& id : ids) {
    const SessionEntry& e = s.sessions.at(id);
    if (!e.invite && e.perm) list.push_back(state::GraceEntry{e.peer_id, *e.perm, unix_now + 120, e.peer_key});
  }
  for (const auto& [from_id, r] : s.recent_sessions) {
    const auto elapsed = r.ended_at > now ? Instant::duration::zero() : now - r.ended_at;
    if (elapsed > kReconnectWindow) continue;
    // The cast drops part seconds: with a 120 s window, a session that ended 45.5 s ago gets 74 s,
    // and one with under a second left is skipped.
    const auto rest = std::chrono::duration_cast<std::chrono::seconds>(kReconnectWindow - elapsed).count();
    if (rest <= 0) continue;
    bool listed = false;
    // An active session's entry wins over an older ended one of the same viewer, so the viewer
    // keeps the full 120 s.
    for (const auto& g : list) listed = listed || g.from_id == from_id;
    if (listed) continue;
    list.push_back(state::GraceEntry{from_id, r.perm, unix_now + static_cast<uint64_t>(rest), r.viewer_key});
  }

  if (auto w = state::write_grace_file(path, list); !w)
    TQV_WARN(kTarget, "aktualizacja: zapis {}: {}", path.string(), w.error());
  else
    TQV_INFO(kTarget, "aktualizacja: zapisano {} wpisow ponownego polaczenia", list.size());

  std::vector<std::pair<std::string, std::string>> closed;
  // Collected before the entries are taken, as at() would throw afterwards.
  for (const auto& id : ids) closed.emplace_back(id, s.sessions.at(id).peer_id);
  // Taking the entries drops their inbox senders: each session ends once it
  // has told its viewer.
  order::collect_taken_sessions(ids, s.sessions);
  for (const auto& [session, from_id] : closed) {
    TQV_INFO(kTarget, "sesja {} ({}): koniec - updating", log::outside_text(session), log::outside_text(from_id));
    emit_host_event(s, HostEvent::SessionEnded{session, "updating"});
  }
  async::spawn(s.executor, update_handover_task(std::move(closed), s.signal_out, std::move(reply), s.clock),
               "tqv-update-handover");
}

void load_grace(HostService& s, const std::filesystem::path& path) {
  const auto entries = state::take_grace_file(path);
  const Instant now = s.now();
  for (const auto& [from_id, grant] : state::grace_grants(entries, s.unix_now_secs())) {
    // Backdates the end so that the usual window check runs out on time: with kGraceSeconds at 120
    // and 74 s left, the session counts as ended 46 s ago.
    const auto gone = std::chrono::seconds(state::kGraceSeconds - grant.seconds);
    TQV_INFO(kTarget, "po restarcie: {} moze polaczyc sie ponownie bez akceptacji ({} s)", log::outside_text(from_id), grant.seconds);
    s.recent_sessions.insert_or_assign(from_id, RecentSession{now - gone, grant.perm, grant.key});
  }
}

}  // namespace tqv_core::host
