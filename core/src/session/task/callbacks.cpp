/*
 * Turns peer connection events into changes of the shared session state, signalling messages and
 * at most one end report. The handler locks a weak reference to the session and passes each event
 * by its type to a function here, except opened data channels, which go to a queue. Local
 * candidates are held in a list until take_pending_candidates removes it, after which they are
 * sent directly. Since events run concurrently with the session task, the flags are atomic and the
 * pump pointer and candidate list are touched only under their mutexes.
 */
#include "session/task/callbacks.hpp"

#include "log/log.hpp"

namespace tqv_core::session {

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

void send_signal(SessionShared& s, nlohmann::json data) {
  s.signal_out.send(records::SignalOut{records::SignalOut::Signal{s.session_id, std::move(data)}});
}

namespace {

// True for the one call that ended the session.
bool end_once(SessionShared& s, std::string_view reason) {
  // The exchange sets the flag and returns its old value in one step, so when a failure and a
  // close arrive on two threads, just one of them sees false and sends the event.
  if (s.ended.exchange(true)) return false;
  s.events.send(host::SessionEvent{host::SessionEvent::Failed{s.session_id, std::string(reason)}});
  return true;
}

}  // namespace

void report_session_end(SessionShared& s, std::string_view reason) { (void)end_once(s, reason); }

void on_peer_state(SessionShared& s, webrtc::PeerState state) {
  TQV_INFO(kTarget, "sesja {}: stan WebRTC {}", s.session_id, webrtc::peer_state_name(state));
  // Set for both final states and ahead of the end report, even when the session had already ended
  // for another reason.
  if (state == webrtc::PeerState::Failed || state == webrtc::PeerState::Closed) s.connection_gone.store(true);
  if (state == webrtc::PeerState::Failed) {
    // Closing a session that has ended (a reject, a time-out, an end) takes
    // the connection down too; only a connection that failed first is one.
    if (end_once(s, "failed")) TQV_WARN(kTarget, "sesja {}: polaczenie WebRTC nieudane (ICE/DTLS)", s.session_id);
  } else if (state == webrtc::PeerState::Closed) {
    report_session_end(s, "closed");
  }
}

nlohmann::json candidate_signal(std::string_view candidate, std::string_view mid) {
  return nlohmann::json{{"candidate", {{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}}}};
}

void on_local_candidate(SessionShared& s, std::string_view candidate) {
  if (candidate.empty()) return;  // the end-of-candidates mark has no JSON form
  auto data = candidate_signal(candidate, SessionShared::copy(s.media_id_mutex, s.media_id));
  {
    std::lock_guard lock(s.pending_mutex);
    // The optional is the switch: a present list, even an empty one, means hold back, and an
    // absent one means send. Testing and appending under one lock keeps a candidate from slipping
    // into a list that has just been taken.
    if (s.pending_candidates) {
      s.pending_candidates->push_back(std::move(data));
      return;
    }
  }
  send_signal(s, std::move(data));
}

std::vector<nlohmann::json> take_pending_candidates(SessionShared& s) {
  std::lock_guard lock(s.pending_mutex);
  auto held = s.pending_candidates ? std::move(*s.pending_candidates) : std::vector<nlohmann::json>{};
  // The reset, not the move, is what lets later candidates go out directly. A second call finds no
  // list and returns an empty vector.
  s.pending_candidates.reset();
  return held;
}

void on_keyframe_request(SessionShared& s) {
  media::PumpSharedPtr pump;
  {
    std::lock_guard lock(s.pump_mutex);
    // The copy shares ownership, so the pump state outlives the lock even if on_authorized
    // publishes another one meanwhile, and the request itself is made without holding the mutex.
    pump = s.pump;
  }
  if (pump) pump->request_key();
}

void on_link_over(SessionShared& s, double bitrate) {
  media::PumpSharedPtr pump;
  {
    std::lock_guard lock(s.pump_mutex);
    pump = s.pump;
  }
  // A negative bitrate or NaN fails the comparison and is ignored. The cap keeps the conversion
  // within 32 bits: 5e9 becomes 4e9, below the maximum of 4294967295, where converting 5e9 itself
  // would be undefined.
  if (pump && bitrate >= 0) pump->lower_bitrate(static_cast<uint32_t>(std::min(bitrate, 4e9)));
}

void on_dtls_verdict(SessionShared& s, const webrtc::DtlsVerdict& verdict) {
  if (verdict.verified) {
    // The control reader drops every payload until this flag is set.
    s.dtls_verified.store(true);
    TQV_DEBUG(kTarget, "sesja {}: certyfikat DTLS podgladu zgodny z oferta", s.session_id);
    return;
  }
  TQV_WARN(kTarget, "sesja {}: certyfikat DTLS podgladu niezgodny z oferta ({}) - rozlaczam", s.session_id,
           verdict.detail);
  report_session_end(s, "failed");
}

webrtc::PeerConnection::Handler make_peer_handler(std::weak_ptr<SessionShared> shared,
                                                  async::QueueSender<webrtc::DataChannelPtr> channels) {
  // The weak reference keeps the handler from extending the session's life; an event that arrives
  // after the shared state is gone does nothing.
  return [shared = std::move(shared), channels = std::move(channels)](webrtc::PeerEvent event) {
    auto s = shared.lock();
    if (!s) return;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, webrtc::StateChanged>) {
            on_peer_state(*s, e.state);
          } else if constexpr (std::is_same_v<E, webrtc::LocalCandidate>) {
            on_local_candidate(*s, e.candidate);
          } else if constexpr (std::is_same_v<E, webrtc::DataChannelOpened>) {
            // A closed queue drops the value, and with it our hold on the channel.
            channels.send(std::move(e.channel));
          } else if constexpr (std::is_same_v<E, webrtc::DtlsVerdict>) {
            on_dtls_verdict(*s, e);
          } else if constexpr (std::is_same_v<E, webrtc::KeyframeRequested>) {
            on_keyframe_request(*s);
          } else if constexpr (std::is_same_v<E, webrtc::LinkOver>) {
            on_link_over(*s, e.bitrate);
          } else if constexpr (std::is_same_v<E, webrtc::PipelineError>) {
            TQV_WARN(kTarget, "sesja {}: blad potoku WebRTC: {}", s->session_id, e.text);
            report_session_end(*s, "failed");
          }
        },
        event);
  };
}

}  // namespace tqv_core::session
