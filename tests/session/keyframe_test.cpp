/*
 * Checks how RTCP from the viewer is narrowed to keyframe requests, meaning picture loss
 * indications (PLI) and full intra requests (FIR). A forwarder keeps inbound and outbound messages
 * in separate queues, filters and marks inbound RTCP, and leaves RTP and outbound traffic as it
 * came. A separate function turns the same two packet types into an atomic flag that its reader
 * lowers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "session/keyframe.hpp"

namespace {

using namespace tqv_core::session;
using T = RtcpPacketType;

// The tag becomes the packet's only payload byte, so two packets of one type still compare unequal
// and a changed order shows.
RtcpPacket pkt(T type, std::uint8_t tag = 0) { return RtcpPacket{type, {tag}}; }

InterceptorMessage rtcp(std::vector<RtcpPacket> packets, std::vector<std::uint32_t> attrs = {}) {
  return InterceptorMessage{std::move(packets), std::move(attrs)};
}

// The payload-specific type 206 is split by its second number: 1, 4 and 15 give three different
// results. An unlisted type such as 99 maps to Other instead of failing.
TEST(RtcpPacketType, FromStackTypes) {
  EXPECT_EQ(rtcp_packet_type(206, 1), T::PictureLossIndication);
  EXPECT_EQ(rtcp_packet_type(206, 4), T::FullIntraRequest);
  EXPECT_EQ(rtcp_packet_type(206, 15), T::PayloadFeedback);  // REMB
  EXPECT_EQ(rtcp_packet_type(205, 1), T::TransportFeedback);  // NACK
  EXPECT_EQ(rtcp_packet_type(201, 0), T::ReceiverReport);
  EXPECT_EQ(rtcp_packet_type(200, 0), T::SenderReport);
  EXPECT_EQ(rtcp_packet_type(99, 1), T::Other);
}

TEST(KeyframeRequestForwarder, InboundReduction) {
  struct Case {
    const char* name;
    std::vector<RtcpPacket> in;
    std::optional<std::vector<RtcpPacket>> out;  // nothing queued when absent
  };
  const std::vector<Case> cases = {
      {"receiver report and PLI keep the PLI", {pkt(T::ReceiverReport), pkt(T::PictureLossIndication)}, {{pkt(T::PictureLossIndication)}}},
      {"two PLIs and a FIR keep all in order",
       {pkt(T::PictureLossIndication, 1), pkt(T::SenderReport), pkt(T::FullIntraRequest, 2), pkt(T::PictureLossIndication, 3)},
       {{pkt(T::PictureLossIndication, 1), pkt(T::FullIntraRequest, 2), pkt(T::PictureLossIndication, 3)}}},
      {"receiver reports and NACKs only are dropped", {pkt(T::ReceiverReport), pkt(T::TransportFeedback), pkt(T::PayloadFeedback)}, std::nullopt},
      {"empty message is dropped", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    KeyframeRequestForwarder f;
    // The 7 stands for an attribute set earlier in the chain: it has to survive, with the keyframe
    // mark appended after it.
    f.accept_inbound(rtcp(c.in, {7}));
    auto got = f.next_inbound();
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::get<std::vector<RtcpPacket>>(got->body), *c.out) << c.name;
      EXPECT_EQ(got->attributes, (std::vector<std::uint32_t>{7, kKeyframeRequestAttribute})) << c.name;
    }
    // One accepted message yields at most one queued message, even when it held several requests.
    EXPECT_FALSE(f.next_inbound().has_value()) << c.name;
  }
}

TEST(KeyframeRequestForwarder, RtpAndOutboundPassUnchangedInOrder) {
  KeyframeRequestForwarder f;
  const InterceptorMessage rtp{RtpPacket{{0x80, 0x60, 1}}, {}};
  f.accept_inbound(rtp);
  // This one leaves nothing in the queue, so the FIR message comes out directly after the RTP
  // packet.
  f.accept_inbound(rtcp({pkt(T::ReceiverReport)}));
  f.accept_inbound(rtcp({pkt(T::FullIntraRequest)}));
  EXPECT_EQ(f.next_inbound(), rtp);  // unmarked
  EXPECT_EQ(std::get<std::vector<RtcpPacket>>(f.next_inbound()->body).front().type, T::FullIntraRequest);
  EXPECT_FALSE(f.next_inbound());

  // Inbound, a lone sender report would be dropped; outbound it has to come out whole.
  const auto a = rtcp({pkt(T::SenderReport)});
  const InterceptorMessage b{RtpPacket{{1, 2}}, {3}};
  f.accept_outbound(a);
  f.accept_outbound(b);
  EXPECT_EQ(f.next_outbound(), a);
  EXPECT_EQ(f.next_outbound(), b);
  EXPECT_FALSE(f.next_outbound());
}

TEST(RaiseOnKeyframeRequest, FlagCoalesces) {
  std::atomic<bool> flag{false};
  const std::vector<RtcpPacket> nothing = {pkt(T::ReceiverReport), pkt(T::TransportFeedback)};
  EXPECT_FALSE(raise_on_keyframe_request(nothing, flag));
  EXPECT_FALSE(flag.load());

  // The result tells whether the packets hold a request, not whether the flag changed, so a repeat
  // call also returns true.
  const std::vector<RtcpPacket> request = {pkt(T::ReceiverReport), pkt(T::PictureLossIndication), pkt(T::FullIntraRequest)};
  EXPECT_TRUE(raise_on_keyframe_request(request, flag));
  EXPECT_TRUE(flag.load());
  // A second request while the flag is up leaves it up; the pump clears it once.
  EXPECT_TRUE(raise_on_keyframe_request(request, flag));
  EXPECT_TRUE(flag.exchange(false));
  EXPECT_FALSE(flag.load());
  EXPECT_TRUE(raise_on_keyframe_request(std::vector<RtcpPacket>{pkt(T::FullIntraRequest)}, flag));
  EXPECT_TRUE(flag.load());
}

}  // namespace
