// Weighing a viewer's hello and carrying the decision out: authorise,
// refuse or ask the local user; and the two ways an entry leaves the table.
#include <vector>

#include "host/host_service.hpp"
#include "host/session_inbox.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "order/host_selection.hpp"

namespace tqv_core::host {

namespace {

constexpr std::string_view kTarget = "tqv_core::host";
using records::Perm;
using session::SessionMsg;

// Copies the four rights an invitation can grant; the rest of Perm keeps its default values.
Perm invite_perm(const records::InvitePerm& p) {
  Perm out;
  out.input = p.input;
  out.clipboard = p.clipboard;
  out.files = p.files;
  out.audio = p.audio;
  return out;
}

}  // namespace

// The text the fmt formatter puts in the log lines below. A deny reason appears in it as it is,
// without escaping.
std::string consent_debug(const ConsentDecision& d) {
  if (auto* a = std::get_if<ConsentDecision::Authorize>(&d.v)) return "Authorize(" + records::perm_debug(a->perm) + ")";
  if (auto* r = std::get_if<ConsentDecision::Deny>(&d.v)) return "Deny(\"" + r->reason + "\")";
  return "AskUser";
}

void emit_host_event(HostService& s, HostEvent::Body event) { s.host_events.send(HostEvent{std::move(event)}); }

// An entry without an inbox drops the message, so callers may post without checking how far the
// session has come.
void post_to_inbox(const SessionEntry& entry, SessionMsg::Body msg) {
  if (entry.inbox) entry.inbox->post(std::move(msg));
}

void send_bye(HostService& s, const std::string& session, const std::string& reason) {
  s.signal_out.send(records::SignalOut{records::SignalOut::Bye{session, reason}});
}

// Works through the grounds for admission in order: invitation, reconnect, remembered computer.
// The last two are tried only while the decision is still to ask, so a refusal passed in stays a
// refusal. Only a pending entry is handled; a repeated hello for one already waiting or active is
// ignored.
void handle_hello(HostService& s, const std::string& session, ConsentDecision decision) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end() || it->second.state != kSessionPending) return;
  SessionEntry& e = it->second;
  // Copies rather than references into the entry, since request_consent may take the entry out of
  // the table while it still uses its arguments.
  const std::optional<Perm> preset = e.preset;
  const std::string from_id = e.peer_id;
  const std::string from_name = e.from_name;

  // An invitation replaces any decision but a refusal, even an authorisation, so the viewer gets
  // the invitation's rights and not wider ones. The early return keeps the reconnect and
  // remembered rules from applying to it.
  if (e.invite) {
    if (!decision.is_deny()) {
      decision = e.invite->require_accept ? ConsentDecision::ask() : ConsentDecision::authorize(invite_perm(e.invite->perm));
    }
    TQV_INFO(kTarget, "sesja {} ({}): z zaproszenia {} - {}", log::outside_text(session), log::outside_text(from_id), log::outside_text(e.invite->invite_id), decision);
    request_consent(s, session, from_id, from_name, std::move(decision), preset, false);
    return;
  }

  const auto others = order::collect_matching_sessions(s.sessions, session, from_id);

  bool trusted = false;
  // Readmission without a question needs a device key and no recent change of identity; the id
  // alone is not enough.
  if (decision.is_ask() && !e.changed_recently && e.peer_key) {
    std::optional<Perm> candidate;
    if (auto r = s.recent_sessions.find(from_id); r != s.recent_sessions.end()) {
      const Instant now = s.now();
      // An end time later than now counts as age zero instead of going negative. With the 120 s
      // window, a session that ended 120 s ago still qualifies and one that ended 121 s ago does
      // not.
      const auto age = r->second.ended_at > now ? Instant::duration::zero() : now - r->second.ended_at;
      if (age <= kReconnectWindow && r->second.viewer_key && *r->second.viewer_key == *e.peer_key)
        candidate = r->second.perm;
    }
    // Runs after the recent record was looked up, so the perm of a session still in the table wins
    // over the stored one. The first match with the same key is taken.
    for (const auto& o : others) {
      // An active session has a perm; one that somehow lacks it gives nothing.
      if (o.peer_key && *o.peer_key == *e.peer_key && o.perm) {
        candidate = o.perm;
        break;
      }
    }
    if (candidate) {
      TQV_INFO(kTarget, "sesja {} ({}): ponowne polaczenie bez akceptacji", log::outside_text(session), log::outside_text(from_id));
      decision = ConsentDecision::authorize(*candidate);
      e.kind = "reconnect";
      post_to_inbox(e, SessionMsg::Event{"reconnect", nlohmann::json::object()});
    }
  }

  // Reached with the question still open only when the reconnect rule found nothing. A remembered
  // computer gets its stored perm if both keys are known and equal; a key missing on either side
  // counts as a mismatch.
  if (decision.is_ask()) {
    if (auto r = s.remembered.find(from_id); r != s.remembered.end()) {
      if (e.changed_recently) {
        TQV_WARN(kTarget, "sesja {} ({}): zapamietany, ale alias/ID zmienione - pytam", log::outside_text(session), log::outside_text(from_id));
      } else if (r->second.pub_key && e.peer_key && *r->second.pub_key == *e.peer_key) {
        TQV_INFO(kTarget, "sesja {} ({}): zapamietany komputer - zgoda automatyczna", log::outside_text(session), log::outside_text(from_id));
        decision = ConsentDecision::authorize(r->second.perm);
        trusted = true;
      } else {
        TQV_WARN(kTarget, "sesja {} ({}): zapamietany, ale klucz urzadzenia inny albo nieznany - pytam",
                 log::outside_text(session), log::outside_text(from_id));
        // The mark goes out with the incoming request, so the user is warned, and for a viewer of
        // the same account it also leads to "trust_blocked".
        e.changed_recently = true;
      }
    }
  }

  TQV_INFO(kTarget, "sesja {} ({}): hello - {}", log::outside_text(session), log::outside_text(from_id), decision);

  // The viewer's older sessions give way when this one has a preset or an authorisation. While the
  // user has yet to be asked they are left running, so an unanswered request does not cut a
  // working session.
  if (preset || decision.is_authorize()) {
    for (const auto& o : others) close_session(s, o.id, "closed", "replaced");
  }
  request_consent(s, session, from_id, from_name, std::move(decision), preset, trusted);
}

void request_consent(HostService& s, const std::string& session, const std::string& from_id,
                     const std::string& from_name, ConsentDecision decision, std::optional<Perm> preset,
                     bool trusted) {
  (void)from_id;
  (void)from_name;
  // An authorisation and a refusal both outrank the preset; an early accept from the user only
  // takes the place of the question.
  if (auto* a = std::get_if<ConsentDecision::Authorize>(&decision.v)) {
    authorize_session(s, session, a->perm, trusted);
    return;
  }
  if (auto* d = std::get_if<ConsentDecision::Deny>(&decision.v)) {
    deny_session(s, session, d->reason);
    return;
  }
  if (preset) {
    authorize_session(s, session, *preset, false);
    return;
  }
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return;
  SessionEntry& e = it->second;
  // The state is set before the application hears of the request, so its Accept finds the entry
  // waiting. The deadline is 60 s ahead on the service's monotonic clock.
  e.state = kSessionWaiting;
  e.answer_deadline = s.now() + kAnswerTimeout;

  std::optional<std::string> reason;
  // Explains to a viewer of the same account why it was not let in directly. The switched-off
  // setting is reported first, even if the key is also in doubt; an invited viewer gets no reason.
  if (e.same_account && !e.invite) {
    // Without a key the session confirmed, the account flag alone proves
    // nothing, so the viewer is told its trust is blocked.
    if (!s.allow_own_devices)
      reason = "own_devices_off";
    else if (e.changed_recently || !e.peer_key)
      reason = "trust_blocked";
  }
  post_to_inbox(e, SessionMsg::Waiting{reason});
  emit_host_event(s, HostEvent::IncomingRequest{session, e.peer_id, e.from_name, e.from_alias, e.changed_recently,
                                                e.message, e.invite});
}

void deny_session(HostService& s, const std::string& session, const std::string& reason) {
  // Taking the entry out first makes a second call a no-op, while the node keeps the entry alive
  // until the function returns. Unlike close_session, this leaves no recent record.
  auto node = s.sessions.extract(session);
  if (node.empty()) return;
  const SessionEntry& e = node.mapped();
  TQV_INFO(kTarget, "sesja {} ({}): odmowa - {}", log::outside_text(session), log::outside_text(e.peer_id), log::outside_text(reason));
  post_to_inbox(e, SessionMsg::Denied{reason});
  // The bye carries one of two words: a reason such as "locked" goes out as "rejected", while the
  // session and the application get the full reason.
  send_bye(s, session, reason == "timeout" ? "timeout" : "rejected");
  emit_host_event(s, HostEvent::SessionEnded{session, reason});
}

// The two reasons may differ: a session displaced by a newer one sends "closed" to the other side
// and "replaced" to the application. As in deny_session, the entry leaves the table before anyone
// is told.
void close_session(HostService& s, const std::string& session, const std::string& bye_reason,
                   const std::string& app_reason, bool host_stopping) {
  auto node = s.sessions.extract(session);
  if (node.empty()) return;
  const SessionEntry& e = node.mapped();
  TQV_INFO(kTarget, "sesja {} ({}): koniec - {}", log::outside_text(session), log::outside_text(e.peer_id), log::outside_text(app_reason));
  // Runs for every entry closed here, so a caller that wants no quick readmission must clear the
  // perm beforehand, as reject and end do.
  remember_recent_session(s, e);
  post_to_inbox(e, SessionMsg::Close{host_stopping});
  send_bye(s, session, bye_reason);
  emit_host_event(s, HostEvent::SessionEnded{session, app_reason});
}

}  // namespace tqv_core::host
