// What the peer connection's events do to a session: they arrive on the
// stack's threads at any time between the connection's creation and its
// close, concurrently with the session task, so nothing here waits.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/queue.hpp"
#include "session/task/session_shared.hpp"
#include "webrtc/peer_connection.hpp"

namespace tqv_core::session {

// Puts one signalling value for this session on the signalling queue;
// dropped when the signalling client has gone.
void send_signal(SessionShared& s, nlohmann::json data);

// Tells the host service once per session that the session has ended.
void report_session_end(SessionShared& s, std::string_view reason);

void on_peer_state(SessionShared& s, webrtc::PeerState state);

// {"candidate":{"candidate":…,"sdpMid":media_id,"sdpMLineIndex":0}}
nlohmann::json candidate_signal(std::string_view candidate, std::string_view mid);

// Held back until the answer has gone out, then sent at once.
void on_local_candidate(SessionShared& s, std::string_view candidate);

// The answer has gone out: takes the held candidates, in the order gathered.
std::vector<nlohmann::json> take_pending_candidates(SessionShared& s);

// A key-frame request from the viewer raises the running pump's flag.
void on_keyframe_request(SessionShared& s);

// The viewer's feedback found the link under the running pump's bitrate.
void on_link_over(SessionShared& s, double bitrate);

// The DTLS verdict of the adapter: a mismatch ends the session as failed.
void on_dtls_verdict(SessionShared& s, const webrtc::DtlsVerdict& verdict);

// The handler given to the peer connection: channels go onto the session
// task's data-channel queue, the rest is handled above.
webrtc::PeerConnection::Handler make_peer_handler(std::weak_ptr<SessionShared> shared,
                                                  async::QueueSender<webrtc::DataChannelPtr> channels);

}  // namespace tqv_core::session
