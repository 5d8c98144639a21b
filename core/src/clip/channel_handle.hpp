// A session data channel as the clipboard exchange uses it: "control" for
// its messages to the viewer, "clip-bin" for blobs in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tqv_core::clip {

// The WebRTC stack's error text on failure.
using SendResult = std::expected<void, std::string>;

struct ChannelTextMessage {
  std::string text;
};
struct ChannelBinaryMessage {
  std::vector<std::uint8_t> data;
};
struct ChannelCloseNotice {};
using ChannelMessage = std::variant<ChannelTextMessage, ChannelBinaryMessage, ChannelCloseNotice>;

class ChannelHandle {
 public:
  virtual ~ChannelHandle() = default;
  // Each completes once the stack has taken the message and has room for
  // more, so a sender that awaits every send keeps memory bounded.
  virtual boost::asio::awaitable<SendResult> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<SendResult> send_binary(std::vector<std::uint8_t> data) = 0;
  // The next message from the viewer ("clip-bin" only); none at the end of
  // the stream. One reader at a time.
  virtual boost::asio::awaitable<std::optional<ChannelMessage>> next() = 0;
  // Bytes taken by send_* that the stack has not handed on yet; a message
  // sent on another channel may overtake them.
  virtual std::uint64_t buffered_amount() const { return 0; }
};

using ChannelHandlePtr = std::shared_ptr<ChannelHandle>;

}  // namespace tqv_core::clip
