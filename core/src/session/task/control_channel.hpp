// The session's side of the viewer's "control" channel as its handlers see
// it: one text message at a time. The WebRTC adapter is one implementation,
// a recording channel in the tests another.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "records/host_msg.hpp"
#include "webrtc/data_channel.hpp"

namespace tqv_core::session {

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // Returns once the stack has taken the message, or with its error text.
  virtual std::expected<void, std::string> send_text(std::string_view text) = 0;
};

using ControlChannelPtr = std::shared_ptr<ControlChannel>;

// The viewer's data channel behind the interface.
ControlChannelPtr control_channel_of(webrtc::DataChannelPtr channel);

// Sends one host message; without a channel nothing is sent. A failed send
// is logged at debug and changes nothing else.
void send_host_msg(const ControlChannelPtr& channel, const records::HostMsg& msg);
void send_host_msg(const ControlChannelPtr& channel, records::HostMsg::Body body);

}  // namespace tqv_core::session
