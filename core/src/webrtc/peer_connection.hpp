// The host's side of one WebRTC connection on GStreamer's webrtcbin: one
// pipeline `appsrc ! rtph264pay ! capsfilter ! webrtcbin` per session (a DTLS
// failure posts an error on the bus, which would poison a shared pipeline).
//
// Everything that happens on GStreamer's threads reaches the owner as a
// PeerEvent through the handler given at creation; the handler must only
// queue it. The blocking calls (set_remote_offer, create_answer, stats,
// close) must not be made from the handler or any GStreamer thread.
//
// webrtcbin does not compare the peer's DTLS certificate with the offer's
// a=fingerprint lines, so this adapter does: until the certificate checks out
// the connection is "not verified", the video track refuses samples and the
// viewer's data channels are held back; a mismatch fails the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/video_track.hpp"
#include "session/sdp.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/ice_servers.hpp"

namespace tqv_core::webrtc {

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_state_name(PeerState state);

enum class DtlsCheck { NotVerified, Verified, Failed };

struct PeerConfig {
  std::string name;  // the session id, for logs
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  std::uint8_t payload_type = 102;
  // The chosen H.264 format line; the answer carries it (the offer's own
  // line for the payload type when empty).
  std::string fmtp;
  std::uint32_t ssrc = 0;
  // Raised on every key-frame request from the viewer; made when absent.
  std::shared_ptr<std::atomic<bool>> keyframe_flag;
};

struct StateChanged {
  PeerState state;
};
struct LocalCandidate {
  unsigned mline_index = 0;
  std::string candidate;  // "candidate:..."
};
struct DataChannelOpened {
  DataChannelPtr channel;
};
struct DtlsVerdict {
  bool verified = false;
  std::string detail;
};
struct KeyframeRequested {};
struct PipelineError {
  std::string text;
};
// A window of the viewer's feedback lost a tenth or more of its packets:
// the link carries about `bitrate` (what arrived in it, with a margin), and
// what is sent goes under it at once, not at the next statistics tick.
struct LinkOver {
  double bitrate = 0;
};

using PeerEvent =
    std::variant<StateChanged, LocalCandidate, DataChannelOpened, DtlsVerdict, KeyframeRequested, PipelineError, LinkOver>;

class PeerConnection {
 public:
  using Handler = std::function<void(PeerEvent)>;

  static std::expected<std::unique_ptr<PeerConnection>, std::string> create(PeerConfig config, Handler handler);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Sets the viewer's offer; the sending transceiver first gets the offer's
  // own H.264 format for our payload type, so the answer keeps it.
  std::expected<void, std::string> set_remote_offer(std::string_view sdp);
  // Creates the answer, sets it as local description and returns its SDP.
  std::expected<std::string, std::string> create_answer();
  // An empty candidate (end of candidates) is ignored.
  void add_remote_candidate(unsigned mline_index, std::string_view candidate);

  // The stack's statistics, one member per entry id.
  std::expected<nlohmann::json, std::string> stats_json();
  std::expected<session::StatsReport, std::string> stats();

  DtlsCheck dtls_check() const;
  PeerState state() const;

  // Packets that reached us from the peer so far (RTCP, SRTP, SCTP, DTLS;
  // the ICE agent keeps its own checks), counted from the answer on. A
  // count that stops growing is a peer that has gone quiet.
  std::uint64_t inbound_packets() const;

  // The newest transport-wide feedback of the viewer, when the offer asked
  // for it (Chromium does): none before the first report. Its `over` counts
  // the windows since the last call.
  std::optional<session::LinkFeedback> link_feedback() const;

  // The bitrate the video is sent at now (bit/s). Retransmissions for the
  // viewer's NACKs get a share of it on top and no more: on a slow link each
  // loss would otherwise bring more traffic than it saves.
  void set_send_target(double bitrate);
  // Retransmission requests refused for that budget so far.
  std::uint64_t refused_retransmissions() const;

  // Writes encoded frames; refuses them until the DTLS check has passed.
  media::VideoTrackPtr video_track() const;
  std::shared_ptr<std::atomic<bool>> keyframe_flag() const;

  // Stops the pipeline; no event is delivered after it returns.
  void close();

  // The session's pipeline, borrowed (null once closed): for observers that
  // watch it with a weak reference.
  GstElement* pipeline() const;

  // Implementation details, reached by the GStreamer callbacks.
  struct Shared;
  struct Elements;

 private:
  PeerConnection() = default;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Elements> elements_;
};

// Prepares GStreamer once for the process and checks that every element the
// connection needs is present.
std::expected<void, std::string> ensure_gstreamer();

// Makes the process's DTLS certificate ahead of the first session (it costs
// about 140 ms on first use).
void warm_up_dtls();

}  // namespace tqv_core::webrtc
