// The one place where a session becomes active: final permissions, the
// invitation's time limit, the access kind, and the news to the session and
// the application.
#include "host/host_service.hpp"
#include "host/own_device.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"

namespace tqv_core::host {

namespace {
constexpr std::string_view kTarget = "tqv_core::host";

// "Unlimited" is often sent as the largest number: a limit the clock cannot
// reach ends at its end instead of wrapping round into the past.
Instant limit_deadline(Instant now, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return Instant::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}
}

void authorize_session(HostService& s, const std::string& session, records::Perm perm, bool trusted) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;

  if (e.invite) {
    const auto& ip = e.invite->perm;
    perm.input = perm.input && ip.input;
    perm.clipboard = perm.clipboard && ip.clipboard;
    perm.files = perm.files && ip.files;
    perm.audio = perm.audio && ip.audio;
    perm.files_from_host = perm.restart = perm.diag = perm.recording = false;
    if (e.invite->session_limit_secs && *e.invite->session_limit_secs != 0) {
      e.limit_deadline = limit_deadline(s.now(), *e.invite->session_limit_secs);
      e.limit_warned = false;
    }
  }

  const bool own = !e.invite && is_own_device(s, e);
  const std::optional<std::string> account = own ? e.account : std::nullopt;
  post_to_inbox(e, session::SessionMsg::OwnDeviceFiles{own && s.allow_own_device_files});
  if (own)
    perm.files_from_host = s.allow_own_device_files;
  else if (trusted)
    perm.files_from_host = false;

  e.state = kSessionActive;
  e.answer_deadline.reset();
  e.preset.reset();
  e.perm = perm;

  std::string access;
  if (e.invite)
    access = "invite";
  else if (trusted || own)
    access = own ? "own_device" : "trusted";
  else if (e.kind)
    access = *e.kind;
  else
    access = "attended";

  TQV_INFO(kTarget, "sesja {} ({}): autoryzowana ({})", log::outside_text(session), log::outside_text(e.peer_id), access);
  post_to_inbox(e, session::SessionMsg::Authorized{perm});
  emit_host_event(s, HostEvent::SessionStarted{session, e.from_name, account, access, perm, trusted, own});
}

}  // namespace tqv_core::host
