/*
 * Sorts RTCP packets into kinds and lets only key-frame requests through on the inbound side. The
 * forwarder holds one queue per direction: the accept methods append or drop, and the next methods
 * take from the front until they return none. raise_on_keyframe_request is a separate step that
 * turns a batch into a flag.
 */
#include "session/keyframe.hpp"

#include <utility>

namespace tqv_core::session {

RtcpPacketType rtcp_packet_type(std::uint8_t packet_type, std::uint8_t format) {
  switch (packet_type) {
    case 200: return RtcpPacketType::SenderReport;
    case 201: return RtcpPacketType::ReceiverReport;
    case 202: return RtcpPacketType::SourceDescription;
    case 203: return RtcpPacketType::Goodbye;
    case 204: return RtcpPacketType::App;
    case 205: return RtcpPacketType::TransportFeedback;
    case 206:
      // Type 206 is payload-specific feedback, where the format tells the messages apart; for the
      // other types the format is ignored.
      if (format == 1) return RtcpPacketType::PictureLossIndication;
      if (format == 4) return RtcpPacketType::FullIntraRequest;
      return RtcpPacketType::PayloadFeedback;
    default: return RtcpPacketType::Other;
  }
}

bool is_keyframe_request(const RtcpPacket& packet) {
  return packet.type == RtcpPacketType::PictureLossIndication ||
         packet.type == RtcpPacketType::FullIntraRequest;
}

void KeyframeRequestForwarder::accept_inbound(InterceptorMessage message) {
  auto* packets = std::get_if<std::vector<RtcpPacket>>(&message.body);
  if (packets == nullptr) {
    inbound_.push_back(std::move(message));
    return;
  }
  std::vector<RtcpPacket> kept;
  for (auto& packet : *packets) {
    if (is_keyframe_request(packet)) kept.push_back(std::move(packet));
  }
  // A compound without a request, an empty one included, ends here and never reaches the queue.
  if (kept.empty()) return;
  *packets = std::move(kept);
  // Set on every RTCP message that is kept, even when no packet was removed from it.
  message.attributes.push_back(kKeyframeRequestAttribute);
  inbound_.push_back(std::move(message));
}

std::optional<InterceptorMessage> KeyframeRequestForwarder::next_inbound() {
  if (inbound_.empty()) return std::nullopt;
  auto message = std::move(inbound_.front());
  inbound_.pop_front();
  return message;
}

void KeyframeRequestForwarder::accept_outbound(InterceptorMessage message) {
  outbound_.push_back(std::move(message));
}

std::optional<InterceptorMessage> KeyframeRequestForwarder::next_outbound() {
  if (outbound_.empty()) return std::nullopt;
  auto message = std::move(outbound_.front());
  outbound_.pop_front();
  return message;
}

// The flag is only raised here, never cleared, so a batch without a request leaves an earlier one
// pending.
bool raise_on_keyframe_request(std::span<const RtcpPacket> batch, std::atomic<bool>& flag) {
  for (const auto& packet : batch) {
    if (is_keyframe_request(packet)) {
      flag.exchange(true);
      return true;
    }
  }
  return false;
}

}  // namespace tqv_core::session
