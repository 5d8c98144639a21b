// The application's commands to the host service (all but Shutdown, which
// the task loop handles itself).
#include "host/host_service.hpp"
#include "log/log.hpp"

namespace tqv_core::host {

namespace {

constexpr std::string_view kTarget = "tqv_core::host";
using records::Perm;
using session::SessionMsg;

// Returns null for an id that is no longer in the table, as when a command arrives after its
// session ended. The pointer is good only while the entry stays there: close_session and
// deny_session take the entry out, so do not use it after calling them.
SessionEntry* find(HostService& s, const std::string& session) {
  auto it = s.sessions.find(session);
  return it == s.sessions.end() ? nullptr : &it->second;
}

// The answer depends on how far the session has come. A waiting one has already asked the user, so
// it is authorised now. For a pending one the perm is kept as a preset, which request_consent
// later uses in place of the question. In other states the call does nothing, so it cannot change
// the perm of an active session.
void accept(HostService& s, const std::string& session, const Perm& perm) {
  SessionEntry* e = find(s, session);
  if (!e) return;
  if (e->state == kSessionWaiting)
    authorize_session(s, session, perm, false);
  else if (e->state == kSessionPending)
    e->preset = perm;
}

void reject(HostService& s, const std::string& session) {
  SessionEntry* e = find(s, session);
  if (!e) {
    close_session(s, session, "rejected", "rejected");
    return;
  }
  // Both are cleared before the entry is closed, because close_session passes it to
  // remember_recent_session, and a recent record with a perm lets handle_hello readmit the same
  // key within kReconnectWindow without asking.
  s.recent_sessions.erase(e->peer_id);
  e->perm.reset();
  // An active session is told to close; one still awaiting a decision is told it was denied. The
  // application hears "rejected" either way.
  if (e->state == kSessionActive)
    close_session(s, session, "rejected", "rejected");
  else
    deny_session(s, session, "rejected");
}

void end(HostService& s, const std::string& session) {
  // As in reject, the recent record and the perm go first, so that a viewer the user has just
  // disconnected is not let back in as a reconnect.
  if (SessionEntry* e = find(s, session)) {
    s.recent_sessions.erase(e->peer_id);
    e->perm.reset();
  }
  close_session(s, session, "closed", "closed");
}

void set_permission(HostService& s, const std::string& session, Perm perm) {
  SessionEntry* e = find(s, session);
  if (!e) return;
  // The invitation is a ceiling: a right stays on only if both the request and the invitation
  // allow it. Asking for input and audio under an invitation with input alone leaves input. The
  // four rights on the last line are not taken from the invitation, so they are forced off.
  if (e->invite) {
    const auto& ip = e->invite->perm;
    perm.input = perm.input && ip.input;
    perm.clipboard = perm.clipboard && ip.clipboard;
    perm.files = perm.files && ip.files;
    perm.audio = perm.audio && ip.audio;
    perm.files_from_host = perm.restart = perm.diag = perm.recording = false;
  }
  // Only an entry that already holds a perm takes the new one and is reported to the application.
  // The session gets the message in both cases, with the perm as limited above.
  const bool had = e->perm.has_value();
  if (had) e->perm = perm;
  post_to_inbox(*e, SessionMsg::SetPerm{perm});
  if (had) emit_host_event(s, HostEvent::PermChanged{session, perm});
}

// An absent password and an empty one both clear the hash. The clear text is not stored here; only
// its hash reaches s.auth.
void set_password(HostService& s, const std::optional<std::string>& password) {
  if (password && !password->empty())
    s.auth.hash = auth::hash_unattended_password(*password);
  else
    s.auth.hash.reset();
}

}  // namespace

// The command is taken by value so that texts, terms and reply senders can be moved out of it. The
// if constexpr chain has no final else: a new command type without a branch here compiles and is
// silently ignored.
void handle_host_command(HostService& s, HostCommand command) {
  std::visit(
      [&](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        using C = HostCommand;
        if constexpr (std::is_same_v<T, C::Accept>) {
          accept(s, c.session, c.perm);
        } else if constexpr (std::is_same_v<T, C::Reject>) {
          reject(s, c.session);
        } else if constexpr (std::is_same_v<T, C::End>) {
          end(s, c.session);
        } else if constexpr (std::is_same_v<T, C::SetPermission>) {
          set_permission(s, c.session, c.perm);
        } else if constexpr (std::is_same_v<T, C::Chat>) {
          SessionEntry* e = find(s, c.session);
          // Chat for a session that is not active is dropped, without an answer to the
          // application.
          if (e && e->state == kSessionActive) post_to_inbox(*e, SessionMsg::Chat{std::move(c.text)});
        } else if constexpr (std::is_same_v<T, C::SetPassword>) {
          set_password(s, c.password);
        } else if constexpr (std::is_same_v<T, C::SetPasswordHash>) {
          s.auth.parse_password_hash(c.hash);
        } else if constexpr (std::is_same_v<T, C::PrepareUpdate>) {
          // The reply sender moves along with the call, so prepare_update decides when the
          // caller's wait ends.
          prepare_update(s, c.path, std::move(c.reply));
        } else if constexpr (std::is_same_v<T, C::LoadGrace>) {
          load_grace(s, c.path);
        } else if constexpr (std::is_same_v<T, C::AcceptAndRemember>) {
          accept_and_remember(s, c.session, c.perm);
        } else if constexpr (std::is_same_v<T, C::CancelTransfer>) {
          // No state check here: an entry without an inbox is handled by post_to_inbox, which
          // drops the message.
          if (SessionEntry* e = find(s, c.session)) post_to_inbox(*e, SessionMsg::CancelTransfer{c.id});
        } else if constexpr (std::is_same_v<T, C::AnswerFileRequest>) {
          if (SessionEntry* e = find(s, c.session)) post_to_inbox(*e, SessionMsg::AnswerFileRequest{c.id, c.allow});
        } else if constexpr (std::is_same_v<T, C::SetOwnDeviceFiles>) {
          TQV_INFO(kTarget, "kopiowanie plikow z tego komputera na moje urzadzenia: {}",
                   c.allow ? "wlaczone" : "wylaczone");
          s.allow_own_device_files = c.allow;
        } else if constexpr (std::is_same_v<T, C::AddInvite>) {
          // The id is copied out first because the terms that contain it are moved in the next
          // call. Adding an id that is already present replaces its terms.
          std::string id = c.terms.invite_id;
          s.invites.insert_or_assign(std::move(id), std::move(c.terms));
        } else if constexpr (std::is_same_v<T, C::DisableInputGuard>) {
          if (SessionEntry* e = find(s, c.session)) post_to_inbox(*e, SessionMsg::DisableInputGuard{});
        } else if constexpr (std::is_same_v<T, C::RemoveInvite>) {
          // Only the table of issued invitations changes; an entry that came in through this one
          // keeps its own e.invite.
          s.invites.erase(c.invite_id);
        } else if constexpr (std::is_same_v<T, C::LoadRemembered>) {
          load_remembered(s, c.path);
        } else if constexpr (std::is_same_v<T, C::ListRemembered>) {
          c.reply.send(list_remembered(s));
        } else if constexpr (std::is_same_v<T, C::ForgetComputer>) {
          forget_computer(s, c.from_id);
        } else if constexpr (std::is_same_v<T, C::SetOwnDevices>) {
          TQV_INFO(kTarget, "dostep bez hasla z moich urzadzen: {}", c.allow ? "wlaczony" : "wylaczony");
          // Only the flag changes here. request_consent reads it when it picks the reason shown to
          // a waiting viewer of the same account.
          s.allow_own_devices = c.allow;
        }
        // Shutdown: the task loop's own.
      },
      std::move(command.body));
}

}  // namespace tqv_core::host
