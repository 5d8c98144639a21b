/*
 * Wraps a WebRTC peer connection as the session's PeerLink and reads video payload types out of
 * SDP text. Most calls pass straight to the owned connection; the payload types instead come from
 * the stored answer, parsed again on each request. The parser keeps no state and returns numbers,
 * so nothing points into the caller's text afterwards.
 */
#include "session/task/peer_link.hpp"

#include <charconv>

namespace tqv_core::session {

namespace {

class WebrtcPeerLink final : public PeerLink {
 public:
  WebrtcPeerLink(std::unique_ptr<webrtc::PeerConnection> pc, std::string answer_sdp)
      : pc_(std::move(pc)), answer_(std::move(answer_sdp)) {}
  void add_remote_candidate(unsigned mline_index, std::string_view candidate) override {
    pc_->add_remote_candidate(mline_index, candidate);
  }
  // webrtcbin sends with the formats of the answer it made.
  std::vector<std::uint8_t> sender_payload_types() override { return video_payload_types(answer_); }
  media::VideoTrackPtr video_track() override { return pc_->video_track(); }
  StatsReport stats() override {
    auto report = pc_->stats();
    return report ? std::move(*report) : StatsReport{};
  }
  std::optional<std::uint64_t> inbound_packets() override { return pc_->inbound_packets(); }
  std::optional<LinkFeedback> link_feedback() override { return pc_->link_feedback(); }
  void set_send_target(double bitrate) override { pc_->set_send_target(bitrate); }
  void close() override { pc_->close(); }

 private:
  std::unique_ptr<webrtc::PeerConnection> pc_;
  std::string answer_;
};

}  // namespace

std::unique_ptr<PeerLink> peer_link_of(std::unique_ptr<webrtc::PeerConnection> pc, std::string answer_sdp) {
  return std::make_unique<WebrtcPeerLink>(std::move(pc), std::move(answer_sdp));
}

std::vector<std::uint8_t> video_payload_types(std::string_view sdp) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then lands past the size and
    // the loop stops.
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("m=video ")) continue;
    // m=video <port> <proto> <fmt> <fmt> ...
    int field = 0;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      const std::string_view token = line.substr(i, j - i);
      // Fields 0 to 2 are the media name, port and protocol: "m=video 9 UDP/TLS/RTP/SAVPF 96 97"
      // gives 96, 97. Trailing spaces leave an empty token, which is skipped.
      if (field++ >= 3 && !token.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        // The whole token must be a number that fits RTP's 7 bits; "96x" or "128" is dropped and
        // the rest still count.
        if (ec == std::errc{} && p == token.data() + token.size() && value <= 127) out.push_back(static_cast<std::uint8_t>(value));
      }
      i = j;
    }
    break;
  }
  return out;
}

}  // namespace tqv_core::session
