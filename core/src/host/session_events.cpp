// What the session tasks report: the viewer's hello (own devices, the
// password key exchange), its key-exchange answer with the lockouts, and the
// reports that only go on to the application.
#include "host/host_service.hpp"
#include "host/own_device.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "pake/pake.hpp"

namespace tqv_core::host {

namespace {

// Turns what session tasks report into consent decisions, session closings and application events.
// A hello either settles the decision at once or starts a password exchange, whose state waits in
// the session entry until the viewer's answer arrives; both ways end in handle_hello. A failed
// exchange also updates the failure counts and locks in s.auth, which the host service keeps
// across sessions.
constexpr std::string_view kTarget = "tqv_core::host";
using records::Perm;
using session::SessionMsg;

Perm all_permissions() { return Perm{true, true, true, true, true, true, true, true}; }

Perm unattended_permissions() {
  Perm p;
  p.input = p.clipboard = p.diag = p.recording = true;
  return p;
}

void on_hello(HostService& s, SessionEvent::Hello h) {
  auto it = s.sessions.find(h.session);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;
  // Stored before the state check, so a key reported for an already authorised session is kept
  // too, and before is_own_device, which needs it.
  e.peer_key = std::move(h.viewer_key);
  if (e.state != kSessionPending) return;

  const bool own = is_own_device(s, e);
  if (e.same_account && !own)
    TQV_INFO(kTarget, "sesja {} ({}): to samo konto, ale dostep bez hasla wylaczony albo alias/ID zmienione",
             log::outside_text(h.session), log::outside_text(e.peer_id));

  ConsentDecision decision = ConsentDecision::ask();
  // An invite outranks the own-device rule, so an own device that comes by invite gets the ask
  // decision rather than all permissions.
  if (e.invite) {
    decision = ConsentDecision::ask();
  } else if (own) {
    TQV_INFO(kTarget, "sesja {} ({}): urzadzenie z mojego konta - zgoda automatyczna", log::outside_text(h.session),
             log::outside_text(e.peer_id));
    decision = ConsentDecision::authorize(all_permissions());
  } else if (!h.pake) {
    decision = ConsentDecision::ask();
  } else {
    // Three outcomes: an empty outer value means locked, an empty inner one leaves the decision at
    // ask, and a filled one holds what the password exchange starts from.
    auto lock = s.auth.check_lockout(e.peer_id, s.now());
    if (!lock) {
      decision = ConsentDecision::deny("locked");
    } else if (*lock) {
      auto started = tqv_crypto::pake::pake_host_start(**lock, h.session, h.fp_offer, h.fp_answer);
      if (!started) {
        TQV_WARN(kTarget, "sesja {}: PAKE: hash hasla nieobslugiwany", h.session);
        decision = ConsentDecision::ask();
      } else {
        e.pake_state = std::make_shared<tqv_crypto::pake::PakeHostState>(std::move(started->state));
        post_to_inbox(e, SessionMsg::Pake{std::move(started->challenge)});
        return;  // the decision waits for the viewer's answer
      }
    }
  }
  handle_hello(s, h.session, std::move(decision));
}

// Counts one wrong password against the viewer and against the host as a whole. An expired viewer
// lock restarts its count at zero; while a lock still runs the count stays at or over the
// threshold, so a further failure sets the lock afresh to now plus kPasswordLock.
void count_failure(HostService& s, const std::string& peer, Instant now) {
  auto& rec = s.auth.peers[peer];
  if (rec.lock && now >= *rec.lock) {
    rec.lock.reset();
    rec.count = 0;
  }
  rec.count += 1;
  if (rec.count >= kPeerFailuresToLock) rec.lock = now + kPasswordLock;

  auto& q = s.auth.recent_failures;
  // A sliding window as long as the lock: if the lock were 60 s, a failure 60 s old would be
  // dropped and one 59 s old would still count.
  std::erase_if(q, [&](Instant t) { return t <= now && now - t >= kPasswordLock; });
  q.push_back(now);
  if (q.size() >= kGlobalFailuresToLock) {
    s.auth.global_lock = now + kPasswordLock;
    // Emptied so that the next global lock needs a full new run of failures.
    q.clear();
    TQV_WARN("tqv_core::auth", "dostep nienadzorowany zablokowany na {} s (zbyt wiele blednych hasel)",
             std::chrono::duration_cast<std::chrono::seconds>(kPasswordLock).count());
  }
}

void on_pake_answer(HostService& s, SessionEvent::PakeAnswer a) {
  auto it = s.sessions.find(a.session);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;
  // Taken out of the entry before any check, so a challenge can be answered once; a second answer
  // finds no state and is ignored.
  auto state = std::move(e.pake_state);
  if (e.state != kSessionPending || !state) return;

  auto confirm = tqv_crypto::pake::pake_host_finish(std::move(*state), a.msg, a.confirm);
  const std::string peer = e.peer_id;
  if (confirm) {
    post_to_inbox(e, SessionMsg::PakeConfirm{std::move(*confirm)});
    // A right password clears this viewer's count and lock; the host-wide failure list keeps its
    // entries.
    s.auth.peers.erase(peer);
    e.kind = "unattended";
    handle_hello(s, a.session, ConsentDecision::authorize(unattended_permissions()));
  } else {
    count_failure(s, peer, s.now());
    handle_hello(s, a.session, ConsentDecision::deny("bad_password"));
  }
}

}  // namespace

// The chain of branches has no final else, so a new SessionEvent alternative compiles without a
// branch and is silently dropped.
void handle_session_event(HostService& s, SessionEvent event) {
  std::visit(
      [&](auto&& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, SessionEvent::Hello>) {
          on_hello(s, std::move(ev));
        } else if constexpr (std::is_same_v<T, SessionEvent::PakeAnswer>) {
          on_pake_answer(s, std::move(ev));
        } else if constexpr (std::is_same_v<T, SessionEvent::Recording>) {
          emit_host_event(s, HostEvent::Recording{std::move(ev.session), std::move(ev.from_id), ev.on});
        } else if constexpr (std::is_same_v<T, SessionEvent::Transfer>) {
          if (ev.state != "progress")
            TQV_INFO(kTarget, "sesja {}: transfer {} {} {}: {} ({}/{} B)", ev.session, ev.id, ev.dir, ev.kind,
                     ev.state, ev.done, ev.total);
          emit_host_event(s, std::move(ev));
        } else if constexpr (std::is_same_v<T, SessionEvent::Chat>) {
          // Chat from a session that is not yet authorised, or already gone, is dropped.
          auto it = s.sessions.find(ev.session);
          if (it != s.sessions.end() && it->second.state == kSessionActive)
            emit_host_event(s, HostEvent::Chat{std::move(ev.session), std::move(ev.text)});
        } else if constexpr (std::is_same_v<T, SessionEvent::Wallpaper>) {
          emit_host_event(s, HostEvent::Wallpaper{std::move(ev.session), ev.hidden});
        } else if constexpr (std::is_same_v<T, SessionEvent::Summary>) {
          emit_host_event(s, HostEvent::SessionSummary{std::move(ev.session), std::move(ev.summary)});
        } else if constexpr (std::is_same_v<T, SessionEvent::InputGuardSuspicious>) {
          emit_host_event(s, HostEvent::InputGuardSuspicious{std::move(ev.session)});
        } else if constexpr (std::is_same_v<T, SessionEvent::Failed>) {
          // The reason "failed" doubles as the status; another one, say "timeout", gives the
          // status "closed" with the reason passed along.
          close_session(s, ev.session, ev.reason == "failed" ? "failed" : "closed", ev.reason);
        } else if constexpr (std::is_same_v<T, SessionEvent::CaptureError>) {
          TQV_WARN(kTarget, "sesja {}: przechwytywanie: {}", ev.session, ev.error);
          if (s.platform) {
            for (const auto& name : s.platform->missing_permissions())
              if (name == "screen_recording") {
                emit_host_event(s, HostEvent::PermissionMissing{"screen_recording"});
                break;
              }
          }
        }
      },
      std::move(event.body));
}

}  // namespace tqv_core::host
