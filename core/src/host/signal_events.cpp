// What the signalling client hands the host: requests that become session
// entries (and session tasks at once), relayed data, the viewer's bye,
// server errors, update announcements and the client's own notices.
#include <algorithm>

#include "host/host_service.hpp"
#include "host/session_inbox.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"

namespace tqv_core::host {

namespace {

// Maintains the session table from what the signalling client delivers. A request gets a queue:
// the started task reads one end and the table entry keeps a sender, so later relayed data and a
// bye reach the task through the entry. Invite terms are narrowed and recent-change flags settled
// before the entry is stored, so the hello handled afterwards decides on finished values.
// Registration, disconnects and valid update announcements go on to the application.
constexpr std::string_view kTarget = "tqv_core::host";
using records::SignalIn;
using session::SessionMsg;
using log::outside_text;  // every server-given text in a log line goes through it

std::vector<IceServer> session_ice_servers(const HostService& s) {
  std::vector<IceServer> out;
  if (s.turn && !s.turn->urls.empty()) out.push_back(IceServer{s.turn->urls, s.turn->username, s.turn->credential});
  if (!s.ice_servers.empty()) out.push_back(IceServer{s.ice_servers, "", ""});
  return out;
}

void on_incoming(HostService& s, SignalIn::Incoming in) {
  // A repeated id must not start a second task or replace the entry, which holds the running
  // session's consent.
  if (s.sessions.contains(in.session)) return;
  TQV_INFO(kTarget, "sesja {}: polaczenie od {} ({})", outside_text(in.session), outside_text(in.from_id),
           outside_text(in.from_name));

  auto [inbox_tx, inbox_rx] = async::make_queue<SessionMsg>();
  if (s.starter) {
    SessionParams params{in.session,    in.from_id,     session_ice_servers(s), in.from_pub, s.platform,
                         s.signal_out,  s.session_events, s.identity,           s.force_relay};
    // The task gets a copy of the sender here; the original is moved into the entry further down,
    // so this call has to stay ahead of that.
    s.starter->start(std::move(params), std::move(inbox_rx), inbox_tx);
  }

  bool changed = in.alias_changed_recently || in.id_restored;
  if (in.from_pub_changed_at) {
    const uint64_t now = s.unix_now_secs();
    // Unsigned subtraction would wrap if the stamp lies ahead of the local clock. With now at 1000
    // and a stamp of 1200 the age is 0, so the change counts as recent.
    const uint64_t age = now > *in.from_pub_changed_at ? now - *in.from_pub_changed_at : 0;
    if (age < kKeyChangeWindowSecs) changed = true;
  }

  SessionEntry e{in.from_id, std::nullopt, std::nullopt, kSessionPending, s.now() + kHelloTimeout,
                 std::make_shared<SessionInbox>(std::move(inbox_tx))};
  if (in.via_invite) e.invite = check_invite(s, std::move(*in.via_invite));
  e.from_name = std::move(in.from_name);
  e.from_alias = std::move(in.from_alias);
  e.message = std::move(in.message);
  e.account = std::move(in.account);
  e.changed_recently = changed;
  e.same_account = in.same_account;
  s.sessions.emplace(std::move(in.session), std::move(e));
}

void on_bye(HostService& s, SignalIn::Bye bye) {
  // Takes the entry out of the table first, so a repeated bye finds nothing; the node keeps the
  // entry alive until this function returns.
  auto node = s.sessions.extract(bye.session);
  if (node.empty()) return;
  const SessionEntry& e = node.mapped();
  post_to_inbox(e, SessionMsg::Close{});
  const std::string reason = bye.reason.empty() ? std::string("closed") : bye.reason;
  TQV_INFO(kTarget, "sesja {} ({}): bye od podgladu - {}", outside_text(bye.session), outside_text(e.peer_id),
           outside_text(reason));
  remember_recent_session(s, e);
  emit_host_event(s, HostEvent::SessionEnded{bye.session, reason});
}

void on_message(HostService& s, SignalIn msg) {
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SignalIn::Incoming>) {
          on_incoming(s, std::move(m));
        } else if constexpr (std::is_same_v<T, SignalIn::Signal>) {
          if (auto it = s.sessions.find(m.session); it != s.sessions.end())
            post_to_inbox(it->second, SessionMsg::Signal{std::move(m.data)});
        } else if constexpr (std::is_same_v<T, SignalIn::Bye>) {
          on_bye(s, std::move(m));
        } else if constexpr (std::is_same_v<T, SignalIn::Error>) {
          TQV_WARN(kTarget, "sygnalizacja: blad {}: {}", outside_text(m.code), outside_text(m.msg));
        } else if constexpr (std::is_same_v<T, SignalIn::UpdateAvailable>) {
          if (valid_update_version(m.version)) {
            TQV_INFO(kTarget, "sygnalizacja: dostepna wersja {}", m.version);
            emit_host_event(s, HostEvent::UpdateAvailable{std::move(m.version)});
          } else {
            TQV_WARN(kTarget, "sygnalizacja: update_available z niepoprawna wersja - pomijam");
          }
        }
        // registered, ping and pong never come this way.
      },
      std::move(msg.body));
}

std::optional<uint64_t> positive(const std::optional<uint64_t>& limit) {
  if (limit && *limit != 0) return limit;
  return std::nullopt;
}

}  // namespace

// Needs a leading digit, then up to 31 letters, digits, dots, plus or minus signs: 1.4.2-beta+7
// passes, while v1.4 fails on its first character.
bool valid_update_version(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  if (v[0] < '0' || v[0] > '9') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
  });
}

// Limits a presented invite to what this host issued. An invite that is unknown here, or expired
// by now, keeps its contents but is made to require the local user's acceptance. For a known one,
// each permission checked below needs both sides to allow it, and either side can demand
// acceptance.
records::Invite check_invite(const HostService& s, records::Invite invite) {
  const InviteTerms* terms = nullptr;
  if (auto it = s.invites.find(invite.invite_id); it != s.invites.end()) {
    if (!(it->second.expires_at && *it->second.expires_at <= s.unix_now_secs())) terms = &it->second;
  }
  if (!terms) {
    if (!invite.require_accept)
      TQV_WARN(kTarget, "zaproszenie {} bez zgody, ale nie z tego hosta - pytam", outside_text(invite.invite_id));
    invite.require_accept = true;
    return invite;
  }
  invite.perm.input = invite.perm.input && terms->perm.input;
  invite.perm.clipboard = invite.perm.clipboard && terms->perm.clipboard;
  invite.perm.files = invite.perm.files && terms->perm.files;
  invite.perm.audio = invite.perm.audio && terms->perm.audio;
  invite.require_accept = invite.require_accept || terms->require_accept;
  // Zero and none both mean no limit, so the shorter real limit wins: 900 and 600 give 600, 0 and
  // 600 give 600, 0 and 0 give none.
  const auto a = positive(invite.session_limit_secs);
  const auto b = positive(terms->session_limit_secs);
  if (a && b)
    invite.session_limit_secs = std::min(*a, *b);
  else
    invite.session_limit_secs = a ? a : b;
  return invite;
}

void remember_recent_session(HostService& s, const SessionEntry& e) {
  // A reconnect grant needs an authorised session outside any invite. forget_computer clears perm,
  // so a revoked session fails this test.
  if (e.invite || e.state != kSessionActive || !e.perm) return;
  s.recent_sessions.insert_or_assign(e.peer_id, RecentSession{s.now(), *e.perm, e.peer_key});
}

void handle_signal_event(HostService& s, signal::SignalEvent event) {
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, signal::SignalEvent::Message>) {
          on_message(s, std::move(ev.msg));
        } else if constexpr (std::is_same_v<T, signal::SignalEvent::Registered>) {
          // Replaces the relay data whole, even with none. Sessions started earlier keep the copy
          // they were given.
          s.turn = std::move(ev.turn);
          emit_host_event(s, HostEvent::Registered{std::move(ev.id), std::move(ev.alias)});
        } else {
          emit_host_event(s, HostEvent::SignalDisconnected{ev.retry_in_secs});
        }
      },
      std::move(event.event));
}

}  // namespace tqv_core::host
