/*
 * Bounds how much a sender can pile up on a data channel: a send hands its message to the channel,
 * then waits in drain() until the buffered amount is low enough. The channel's event handler runs
 * on foreign threads and reaches the coroutines only through two queues, one of messages for
 * next() and one of wake-up notices for drain(). Without those queues next() yields nothing and
 * drain() falls back to polling the clock.
 */
#include "clip/data_channel_handle.hpp"

#include "async/select.hpp"

namespace tqv_core::clip {

namespace asio = boost::asio;

DataChannelHandle::DataChannelHandle(webrtc::DataChannelPtr channel, std::shared_ptr<async::Clock> clock)
    : channel_(std::move(channel)), clock_(std::move(clock)) {}

std::shared_ptr<DataChannelHandle> DataChannelHandle::create(webrtc::DataChannelPtr channel,
                                                             std::shared_ptr<async::Clock> clock, Events events) {
  std::shared_ptr<DataChannelHandle> self(new DataChannelHandle(std::move(channel), std::move(clock)));
  if (events == Events::Take) {
    auto [msg_tx, msg_rx] = async::make_queue<ChannelMessage>();
    auto [low_tx, low_rx] = async::make_queue<bool>();
    self->messages_.emplace(std::move(msg_rx));
    self->low_.emplace(std::move(low_rx));
    self->channel_->set_buffered_amount_low_threshold(kSendLowWater);
    // Runs on GStreamer's threads: only queue.
    self->channel_->set_handler([msg_tx = std::move(msg_tx), low_tx = std::move(low_tx)](webrtc::ChannelEvent ev) {
      if (auto* t = std::get_if<webrtc::ChannelText>(&ev)) {
        msg_tx.send(ChannelTextMessage{std::move(t->text)});
      } else if (auto* b = std::get_if<webrtc::ChannelBinary>(&ev)) {
        msg_tx.send(ChannelBinaryMessage{std::move(b->data)});
      } else if (std::holds_alternative<webrtc::ChannelClosed>(ev)) {
        msg_tx.send(ChannelCloseNotice{});
        low_tx.send(true);  // a sender waiting for room finds the channel closed
      } else if (std::holds_alternative<webrtc::ChannelBufferedLow>(ev)) {
        low_tx.send(true);
      }
    });
  }
  return self;
}

asio::awaitable<SendResult> DataChannelHandle::send_text(std::string text) {
  auto sent = channel_->send_text(text);
  if (!sent) co_return sent;
  co_return co_await drain();
}

asio::awaitable<SendResult> DataChannelHandle::send_binary(std::vector<std::uint8_t> data) {
  auto sent = channel_->send_binary(data);
  if (!sent) co_return sent;
  co_return co_await drain();
}

asio::awaitable<std::optional<ChannelMessage>> DataChannelHandle::next() {
  if (!messages_) co_return std::nullopt;
  co_return co_await messages_->recv();
}

// With 1.5 MiB buffered a send waits; it completes at the first reading of 1 MiB or less, which
// may come from the timed recheck well before the 256 KiB low notice. A channel that closes while
// above the mark ends the wait with an error instead of looping forever.
asio::awaitable<SendResult> DataChannelHandle::drain() {
  for (;;) {
    if (channel_->buffered_amount() <= kSendHighWater) co_return SendResult{};
    if (!channel_->is_open()) co_return std::unexpected(std::string("data channel closed"));
    if (low_) {
      async::Deadline recheck(*clock_, clock_->now() + kSendRecheck);
      co_await async::select(*low_, recheck);
      // Empties the notices that piled up, so old ones do not cut the next wait short. None is
      // lost by this, since the amount is read again right after.
      for (;;) {
        auto notice = low_->try_recv();
        if (notice) continue;
        if (notice.error() == async::RecvError::Closed) low_.reset();  // handler replaced: poll only
        break;
      }
    } else {
      co_await async::sleep_for(*clock_, kSendRecheck);
    }
  }
}

}  // namespace tqv_core::clip
