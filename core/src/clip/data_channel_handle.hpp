// The clipboard exchange's handle over a WebRTC data channel. The stack's
// send only queues the message, so a send completes once the channel's
// buffered amount is at or below a high-water mark: a sender that awaits
// each send (a blob of many chunks) keeps memory bounded and the channel
// full. Below the mark the stack says "buffered amount low" (possibly more
// than once per drain); the amount is read again every time, and at least
// every 50 ms in case a notice is missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "clip/channel_handle.hpp"
#include "webrtc/data_channel.hpp"

namespace tqv_core::clip {

inline constexpr std::uint64_t kSendHighWater = 1024 * 1024;
inline constexpr std::uint64_t kSendLowWater = 256 * 1024;
inline constexpr auto kSendRecheck = std::chrono::milliseconds(50);

class DataChannelHandle final : public ChannelHandle {
 public:
  enum class Events {
    Take,   // the handle reads the channel ("clip-bin"): next() and the low notices
    Leave,  // another reader owns the channel's events ("control"): no next()
  };
  static std::shared_ptr<DataChannelHandle> create(webrtc::DataChannelPtr channel,
                                                   std::shared_ptr<async::Clock> clock, Events events);

  boost::asio::awaitable<SendResult> send_text(std::string text) override;
  boost::asio::awaitable<SendResult> send_binary(std::vector<std::uint8_t> data) override;
  // Text, binary and close notices in arrival order; none at once with
  // Events::Leave.
  boost::asio::awaitable<std::optional<ChannelMessage>> next() override;
  std::uint64_t buffered_amount() const override { return channel_->buffered_amount(); }

  const webrtc::DataChannelPtr& channel() const { return channel_; }

 private:
  DataChannelHandle(webrtc::DataChannelPtr channel, std::shared_ptr<async::Clock> clock);
  boost::asio::awaitable<SendResult> drain();

  webrtc::DataChannelPtr channel_;
  std::shared_ptr<async::Clock> clock_;
  std::optional<async::QueueReceiver<ChannelMessage>> messages_;
  std::optional<async::QueueReceiver<bool>> low_;
};

}  // namespace tqv_core::clip
