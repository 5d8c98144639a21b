#include "session/task/control_channel.hpp"

#include <mutex>

#include "log/log.hpp"
#include "webrtc/message_pieces.hpp"

namespace tqv_core::session {

namespace {

class DataChannelControl final : public ControlChannel {
 public:
  explicit DataChannelControl(webrtc::DataChannelPtr channel) : channel_(std::move(channel)) {}
  // A text longer than one message goes in pieces, one after another: the
  // channel is ordered, and the sends of one message are not interleaved
  // with another's (the lock).
  std::expected<void, std::string> send_text(std::string_view text) override {
    const std::size_t limit = channel_->max_message_size();
    std::lock_guard lock(mutex_);
    if (text.size() <= limit) return channel_->send_text(text);
    const auto pieces = webrtc::split_into_pieces(text, next_id_++, limit);
    if (pieces.empty()) return std::unexpected(std::string("message too large"));
    for (const auto& piece : pieces) {
      if (auto sent = channel_->send_text(piece); !sent) return sent;
    }
    return {};
  }

 private:
  webrtc::DataChannelPtr channel_;
  std::uint32_t next_id_ = 1;
  std::mutex mutex_;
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
