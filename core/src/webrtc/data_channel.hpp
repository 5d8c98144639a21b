// One data channel of a peer connection. Its events come on GStreamer's
// threads; they are kept until the owner installs a handler, so nothing that
// arrives between the channel's announcement and the owner's first look is
// lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webrtc/gst_ptr.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstElement GstElement;

namespace tqv_core::webrtc {

// The largest message this side sends in one; larger ones are refused before
// they reach the stack (a longer text goes in pieces, message_pieces.hpp).
// A peer that announces less in its SDP (a=max-message-size) gets less.
inline constexpr std::size_t kMaxDataChannelMessage = 65536;

struct ChannelOpen {};
struct ChannelText {
  std::string text;
};
struct ChannelBinary {
  std::vector<std::uint8_t> data;
};
// May come several times for one drain: re-read buffered_amount().
struct ChannelBufferedLow {};
struct ChannelError {
  std::string text;
};
struct ChannelClosed {};

using ChannelEvent = std::variant<ChannelOpen, ChannelText, ChannelBinary, ChannelBufferedLow, ChannelError, ChannelClosed>;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  // Must not block: it runs on GStreamer's threads (push into a queue).
  using Handler = std::function<void(ChannelEvent)>;

  // `bin`, when given, is the webrtcbin the channel belongs to (held weakly):
  // it lets handed_over() look at its SCTP encoder, and once it has gone the
  // channel is closed. The stack closes its channels with tasks on the bin's
  // own thread, which may never run when the connection closes, so a
  // channel may still read "open" then; and the stack's channel keeps a
  // plain pointer to its bin, which a send or a close would reach.
  static std::shared_ptr<DataChannel> wrap(GstWebRTCDataChannel* channel, GstElement* bin = nullptr);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return label_; }
  bool is_open() const;
  bool is_closed() const;

  // Events that came before are delivered first, in order, on this thread.
  void set_handler(Handler handler);

  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> data);

  // The most one message may hold: kMaxDataChannelMessage, or the size the
  // peer announced when that is smaller (what the SCTP transport took from
  // its SDP; 0 there means no limit).
  std::size_t max_message_size() const;

  std::uint64_t buffered_amount() const;
  // Everything sent so far has reached the SCTP stack itself. A buffered
  // amount of 0 alone does not say so: the stack lowers it just before the
  // last message goes into its SCTP encoder, which may still be waiting for
  // room, and a stream reset or a close in that moment drops the message.
  // So the encoder's count of bytes sent on the stream must have reached
  // ours as well. That count also holds the 1-byte acknowledgement of the
  // channel's opening, which is shorter than any message sent here ("{}" at
  // least). Without the webrtcbin: the buffered amount alone.
  bool handed_over() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);

  void close();

 private:
  DataChannel(GstWebRTCDataChannel* channel, GstElement* bin);
  void connect();
  void emit(ChannelEvent event);

  // The bin, held for a call that may reach it; false when the channel
  // belongs to one that has gone.
  bool hold_bin(GRef<GstElement>& held) const;
  // What the SCTP encoder of `bin` has sent on this channel's stream.
  std::uint64_t sctp_bytes_sent(GstElement* bin) const;

  GRef<GstWebRTCDataChannel> channel_;
  std::string label_;
  const bool with_bin_;
  GWeak<GstElement> bin_;
  std::atomic<std::uint64_t> sent_{0};  // bytes given to the stack, as it counts them
  mutable std::atomic<std::size_t> max_message_{0};  // 0 until the transport was asked
  std::vector<SignalConnection> signals_;

  // Held while the handler runs, so events reach it one at a time and in
  // order; recursive, because a handler that closes the channel may get the
  // close event on the same thread.
  std::recursive_mutex mutex_;
  Handler handler_;
  std::vector<ChannelEvent> pending_;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace tqv_core::webrtc
