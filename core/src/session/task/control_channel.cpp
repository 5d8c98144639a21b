#include "session/task/control_channel.hpp"

#include "log/log.hpp"

namespace tqv_core::session {

namespace {

class DataChannelControl final : public ControlChannel {
 public:
  explicit DataChannelControl(webrtc::DataChannelPtr channel) : channel_(std::move(channel)) {}
  std::expected<void, std::string> send_text(std::string_view text) override { return channel_->send_text(text); }

 private:
  webrtc::DataChannelPtr channel_;
};

}  // namespace

ControlChannelPtr control_channel_of(webrtc::DataChannelPtr channel) {
  if (!channel) return nullptr;
  return std::make_shared<DataChannelControl>(std::move(channel));
}

void send_host_msg(const ControlChannelPtr& channel, const records::HostMsg& msg) {
  if (!channel) return;
  if (auto sent = channel->send_text(msg.serialize()); !sent) {
    TQV_DEBUG("tqv_core::session", "control: wysylanie: {}", sent.error());
  }
}

void send_host_msg(const ControlChannelPtr& channel, records::HostMsg::Body body) {
  send_host_msg(channel, records::HostMsg{std::move(body)});
}

}  // namespace tqv_core::session
