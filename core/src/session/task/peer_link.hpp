// What the running session needs of its peer connection. The WebRTC adapter
// is one implementation; tests use a scripted one, so that the session's
// handlers run without a network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/video_track.hpp"
#include "session/sdp.hpp"
#include "webrtc/peer_connection.hpp"

namespace tqv_core::session {

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // The blocking ones run on the blocking pool.
  virtual void add_remote_candidate(unsigned mline_index, std::string_view candidate) = 0;
  // The payload types negotiated for the video sender, in the answer's order.
  virtual std::vector<std::uint8_t> sender_payload_types() = 0;
  virtual media::VideoTrackPtr video_track() = 0;
  // The connection's statistics now (blocking); empty when unavailable.
  virtual StatsReport stats() { return {}; }
  // Packets received from the viewer so far; none when this link cannot
  // count them (then nobody is taken for gone).
  virtual std::optional<std::uint64_t> inbound_packets() { return std::nullopt; }
  // The newest transport-wide feedback; none before the first, or when the
  // viewer sends none.
  virtual std::optional<LinkFeedback> link_feedback() { return std::nullopt; }
  // The video's bitrate target now (bit/s), which bounds what is sent again.
  virtual void set_send_target(double /*bitrate*/) {}
  virtual void close() = 0;
};

// The adapter over the stack's connection and the answer it sent.
std::unique_ptr<PeerLink> peer_link_of(std::unique_ptr<webrtc::PeerConnection> pc, std::string answer_sdp);

// Payload types of the first video section of an SDP, in order.
std::vector<std::uint8_t> video_payload_types(std::string_view sdp);

}  // namespace tqv_core::session
