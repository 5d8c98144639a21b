// Pure SDP and ICE helpers of the host session: which H.264 format to answer
// with, the codec to register, the mid for our candidates and the route of a
// connection as the end-of-session summary shows it; the statistics and the
// transport-wide feedback as the session reads them. No I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tqv_core::session {

struct H264Choice {
  std::string fmtp;
  std::uint8_t payload_type = 0;
  std::uint8_t profile = 0;  // 0 Baseline family, 1 Main, 2 High
  bool operator==(const H264Choice&) const = default;
};

// Used when the offer has no usable H.264 format.
H264Choice default_h264_choice();

// "H264 Constrained Baseline", "H264 Main" or "H264 High".
std::string_view h264_profile_name(std::uint8_t profile);

// The highest H.264 profile of the offer with packetization mode 1; on equal
// rank the payload type listed later wins.
std::optional<H264Choice> choose_h264_payload(std::string_view sdp);

struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

struct CodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
};

CodecCapability h264_codec_capability(std::string_view fmtp);

// Text of the first "a=mid:" line, trimmed (possibly empty).
std::optional<std::string> first_media_mid(std::string_view sdp);

// A statistics report reduced to what the route needs; the WebRTC adapter
// fills it from its stack's report, in the report's order.
enum class CandidateType { Unspecified, Host, Srflx, Prflx, Relay };
enum class RelayProtocol { Unspecified, Udp, Tcp, Tls };

struct CandidateStats {
  std::string id;
  bool remote = false;
  CandidateType type = CandidateType::Unspecified;
  std::string protocol;
  RelayProtocol relay_protocol = RelayProtocol::Unspecified;
};

struct CandidatePairStats {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;
};

struct TransportStats {
  std::string id;
  std::string selected_candidate_pair_id;
  std::string dtls_cipher;
  std::string srtp_cipher;
  std::string tls_version;
};

// The stack's view of the viewer's receiver reports on our video stream.
struct RemoteInboundRtpStats {
  std::string id;
  double fraction_lost = 0;               // of the newest report only
  std::optional<double> round_trip_time;  // seconds; none until measured
  // The newest report's running totals: packets lost and the extended
  // highest sequence number received; none when the stack gives none.
  std::optional<std::int64_t> packets_lost;
  std::optional<std::uint64_t> highest_seq;
};

using StatsEntry = std::variant<CandidateStats, CandidatePairStats, TransportStats, RemoteInboundRtpStats>;

// A feedback window that lost more than this share of its packets may have
// found the link at its rate (LinkFeedback::overloaded).
inline constexpr double kOverLoss = 0.1;
// What is sent goes to this share of what arrived in such a window, so the
// link's queue drains (retransmissions and packet overhead come on top).
inline constexpr double kCarriedShare = 0.85;
// The least loss a window's figures mean anything at: two lost packets of
// 1,200 bytes in its 300 ms, as loss times the rate sent. One lost packet of
// the handful a slow window holds is a quarter of them, and the rate of the
// two or three that arrived strays far either way.
inline constexpr double kLostPacketsRate = 2 * 1200 * 8 / 0.3;
// A window sending less holds a handful of packets: what arrived, set
// against what was sent, says nothing of a queue.
inline constexpr double kFewPacketsRate = 250'000;

// The viewer's transport-wide feedback on what we sent (a report every 50 to
// 250 ms): what the RTP session makes of its newest window of packets.
struct LinkFeedback {
  double sent = 0;      // bit/s sent in the window
  double received = 0;  // bit/s of it that arrived
  double loss = 0;      // fraction of the window's packets that never came
  std::uint64_t reports = 0;  // feedback reports so far; the same count is no news
  // The bit/s that arrived in the newest window since the feedback was last
  // taken that found the link at its rate by what it lost (0: none did).
  // Not the least of them: a short window's figure strays far, and the
  // least of ten a second put a 500 kbit/s link under the lowest target.
  double over = 0;
  // False for a window within a second of a pause in the feedback
  // (FeedbackPause): it tells how the viewer read its backlog, not the link.
  bool settled = true;

  // Whether the window found the link at its rate by what it lost: more
  // than a tenth, two packets at least, and what arrived came slower than
  // it was sent. Faster, the link was draining its queue of what went
  // before (or the viewer read a backlog at once): it carries that much at
  // least, and the loss is the old rate's.
  bool overloaded() const {
    return settled && loss > kOverLoss && received > 0 && received < sent && loss * sent >= kLostPacketsRate;
  }
};

// The viewer's feedback comes every 50 to 250 ms while packets arrive. A
// pause of over half a second is the viewer's browser (or its path back)
// standing still: the packets it then reads at once arrive in its report
// at the moment it read them, a second's worth squeezed into a burst or
// spread over the pause. For a second after it a window's rates say
// nothing of the link.
class FeedbackPause {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPause = std::chrono::milliseconds(500);
  static constexpr auto kUnsettled = std::chrono::seconds(1);

  // Whether a window read at `now` is settled; the first one is.
  bool settled(Clock::time_point now) {
    if (last_ && now - *last_ > kPause) unsettled_until_ = now + kUnsettled;
    last_ = now;
    return !unsettled_until_ || now >= *unsettled_until_;
  }

 private:
  std::optional<Clock::time_point> last_;
  std::optional<Clock::time_point> unsettled_until_;
};
using StatsReport = std::vector<StatsEntry>;

// Loss and round-trip time of the first receiver-report entry, as the
// bitrate estimator takes them.
struct ReceiverReport {
  double loss = 0;
  std::optional<double> rtt_ms;
};
// The running totals of the receiver report a reader took last.
struct ReceiverTotals {
  std::int64_t lost = 0;
  std::uint64_t highest_seq = 0;
};
// With `previous` the loss is the fraction of the packets expected since the
// previous reading that were lost, taken from the running totals: the
// stack's own fraction belongs to the newest report alone, and under tail
// drops most reports of a second read 0 while the count climbs. Without
// totals, or when no packet was expected since, the report's fraction
// stands. `previous` is updated.
std::optional<ReceiverReport> receiver_report(const StatsReport& report,
                                              std::optional<ReceiverTotals>* previous = nullptr);

std::string_view candidate_type_name(CandidateType type);

nlohmann::json candidate_json(const CandidateStats& candidate);

// The route object {"dtls_cipher","local","relay","remote","srtp_cipher",
// "tls_version"}, or null when the report has no transport.
nlohmann::json connection_route(const StatsReport& report);

}  // namespace tqv_core::session
