// Key-frame requests from the viewer's decoder: inbound RTCP is reduced to
// picture loss indications and full intra requests, and a batch holding one
// raises the pump's key-frame flag. Many requests between two encoded frames
// give one key frame, so nothing here counts requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tqv_core::session {

enum class RtcpPacketType {
  SenderReport,
  ReceiverReport,
  SourceDescription,
  Goodbye,
  App,
  TransportFeedback,     // generic NACK and friends
  PictureLossIndication,
  FullIntraRequest,
  PayloadFeedback,       // other payload-specific feedback (REMB, SLI, ...)
  Other,
};

// Maps the RTCP packet type and feedback format the stack reports to a kind.
RtcpPacketType rtcp_packet_type(std::uint8_t packet_type, std::uint8_t format);

struct RtcpPacket {
  RtcpPacketType type = RtcpPacketType::Other;
  std::vector<std::uint8_t> payload;  // feedback control information, when any
  bool operator==(const RtcpPacket&) const = default;
};

struct RtpPacket {
  std::vector<std::uint8_t> bytes;
  bool operator==(const RtpPacket&) const = default;
};

// One message through the interceptor chain: an RTP packet or an RTCP
// compound, with the chain's small attributes.
struct InterceptorMessage {
  std::variant<RtpPacket, std::vector<RtcpPacket>> body;
  std::vector<std::uint32_t> attributes;
  bool operator==(const InterceptorMessage&) const = default;
};

// Marks an inbound RTCP message that the forwarder reduced.
inline constexpr std::uint32_t kKeyframeRequestAttribute = 2;

bool is_keyframe_request(const RtcpPacket& packet);

// Inbound RTCP keeps only its key-frame requests (a message without one is
// dropped); RTP and everything outbound pass unchanged, in order. Not locked:
// the owner drives it from one place at a time.
class KeyframeRequestForwarder {
 public:
  void accept_inbound(InterceptorMessage message);
  std::optional<InterceptorMessage> next_inbound();
  void accept_outbound(InterceptorMessage message);
  std::optional<InterceptorMessage> next_outbound();

 private:
  std::deque<InterceptorMessage> inbound_;
  std::deque<InterceptorMessage> outbound_;
};

// The reader's step for one RTCP batch: at the first key-frame request the
// flag is swapped to true. Returns whether the batch held a request.
bool raise_on_keyframe_request(std::span<const RtcpPacket> batch, std::atomic<bool>& flag);

}  // namespace tqv_core::session
