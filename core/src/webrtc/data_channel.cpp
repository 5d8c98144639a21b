/*
 * Wraps a GStreamer WebRTC data channel: its signals become ChannelEvent values, and sends become
 * calls that return an error text. Signals pass through emit(), which hands them to the handler or
 * queues them until set_handler() installs one. Sends check the size limit, hold the bin for the
 * length of the call and add to sent_, which handed_over() later compares with the SCTP encoder's
 * own count. Once a bin given at wrap() has gone, sends fail and the channel reads as closed.
 */
#include "webrtc/data_channel.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace tqv_core::webrtc {

namespace {

// Signal user data: a weak reference, so a late emission after the owner let
// go finds nothing.
using Weak = std::weak_ptr<DataChannel>;

}  // namespace

// Connecting is a second step because weak_from_this() yields an empty reference inside the
// constructor, before a shared_ptr owns the object; every signal would then find no owner.
std::shared_ptr<DataChannel> DataChannel::wrap(GstWebRTCDataChannel* channel, GstElement* bin) {
  std::shared_ptr<DataChannel> self(new DataChannel(channel, bin));
  self->connect();
  return self;
}

// with_bin_ remembers whether a bin was given at all, since an empty bin_ alone could not tell
// "never had one" from "has gone".
DataChannel::DataChannel(GstWebRTCDataChannel* channel, GstElement* bin)
    : channel_(g_ref_borrowed(channel)), with_bin_(bin != nullptr), bin_(bin) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  label_ = take_string(label);
}

// handler_, pending_ and mutex_ are declared after signals_ and so would be destroyed before it.
// Clearing here drops the connections while those members still exist.
DataChannel::~DataChannel() { signals_.clear(); }

// Without a bin from the start this succeeds and leaves `held` empty. Otherwise the caller must
// keep `held` alive until its call into the stack is over, as that reference is what keeps the bin
// from going in between.
bool DataChannel::hold_bin(GRef<GstElement>& held) const {
  if (!with_bin_) return true;
  held = bin_.lock();
  return held != nullptr;
}

void DataChannel::connect() {
  auto* ch = channel_.get();
  Weak weak = weak_from_this();
  signals_.push_back(connect_signal(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                      if (auto self = static_cast<Weak*>(data)->lock()) self->emit(ChannelOpen{});
                                    }),
                                    weak));
  signals_.push_back(connect_signal(ch, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                      if (auto self = static_cast<Weak*>(data)->lock()) self->emit(ChannelClosed{});
                                    }),
                                    weak));
  signals_.push_back(connect_signal(
      ch, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          self->emit(ChannelError{error && error->message ? error->message : "data channel error"});
        }
      }),
      weak));
  signals_.push_back(connect_signal(
      ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) self->emit(ChannelText{text ? text : ""});
      }),
      weak));
  signals_.push_back(connect_signal(
      ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        auto self = static_cast<Weak*>(data)->lock();
        if (!self) return;
        // Stays 0 for a missing or empty payload, which is still passed on, as an empty
        // ChannelBinary.
        gsize size = 0;
        const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
        self->emit(ChannelBinary{p ? std::vector<std::uint8_t>(p, p + size) : std::vector<std::uint8_t>{}});
      }),
      weak));
  signals_.push_back(connect_signal(ch, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                      if (auto self = static_cast<Weak*>(data)->lock()) self->emit(ChannelBufferedLow{});
                                    }),
                                    weak));
}

void DataChannel::emit(ChannelEvent event) {
  // The same lock covers the handler check and the queueing, so an event cannot slip into pending_
  // after set_handler() has emptied it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!handler_) {
    pending_.push_back(std::move(event));
    return;
  }
  handler_(std::move(event));
}

// The backlog is delivered under the lock, so an event from another thread waits and comes after
// it. An empty handler returns to queueing.
void DataChannel::set_handler(Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handler_ = std::move(handler);
  if (!handler_) return;
  // Moved to a local first, so that a handler calling back into this object cannot change the
  // vector being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& event : pending) handler_(std::move(event));
}

bool DataChannel::is_open() const {
  GRef<GstElement> bin;
  if (!hold_bin(bin)) return false;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// Not the opposite of is_open(): while connecting or closing, both return false.
bool DataChannel::is_closed() const {
  GRef<GstElement> bin;
  if (!hold_bin(bin)) return true;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

std::expected<void, std::string> DataChannel::send_text(std::string_view text) {
  if (text.size() > max_message_size()) return std::unexpected(std::string("message too large"));
  GRef<GstElement> bin;
  if (!hold_bin(bin)) return std::unexpected(std::string("connection closed"));
  const std::string copy(text);  // the stack wants a terminated string
  GError* raw = nullptr;
  const bool ok = gst_webrtc_data_channel_send_string_full(channel_.get(), copy.c_str(), &raw);
  ErrorPtr error(raw);
  // Counted only on success, because handed_over() would otherwise wait for bytes the encoder
  // never gets.
  if (ok) sent_ += copy.empty() ? 1 : copy.size();  // an empty message goes as one byte
  if (!ok) return std::unexpected(error && error->message ? std::string(error->message) : std::string("send failed"));
  return {};
}

std::expected<void, std::string> DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (data.size() > max_message_size()) return std::unexpected(std::string("message too large"));
  GRef<GstElement> bin;
  if (!hold_bin(bin)) return std::unexpected(std::string("connection closed"));
  // g_bytes_new copies the data, so the caller's span need not outlive this call.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* raw = nullptr;
  const bool ok = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &raw);
  g_bytes_unref(bytes);
  ErrorPtr error(raw);
  if (ok) sent_ += data.empty() ? 1 : data.size();
  if (!ok) return std::unexpected(error && error->message ? std::string(error->message) : std::string("send failed"));
  return {};
}

std::size_t DataChannel::max_message_size() const {
  // Read once from the transport (the bin's lock is not taken for every
  // message); the peer's SDP has been applied by the time a channel sends.
  if (const std::size_t known = max_message_.load(); known != 0) return known;
  const auto bin = bin_.lock();
  // This fallback is not stored, nor is the one for a missing transport, so a later call asks
  // again.
  if (!bin) return kMaxDataChannelMessage;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(bin.get(), "sctp-transport", &sctp, nullptr);
  GRef<GstWebRTCSCTPTransport> held(sctp);
  if (!held) return kMaxDataChannelMessage;
  guint64 announced = 0;
  g_object_get(sctp, "max-message-size", &announced, nullptr);
  // Announced 0 or 262144 gives 65536; announced 16384 gives 16384. The result is never 0, which
  // max_message_ reserves for "not asked yet".
  const std::size_t limit = announced == 0 || announced >= kMaxDataChannelMessage
                                ? kMaxDataChannelMessage
                                : static_cast<std::size_t>(announced);
  max_message_ = limit;
  return limit;
}

std::uint64_t DataChannel::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

// Walks nested bins too and takes the first sctpenc. With no stream id yet (-1), or no encoder
// found, the result is 0, which handed_over() reads as "not there yet" once anything has been
// sent.
std::uint64_t DataChannel::sctp_bytes_sent(GstElement* bin) const {
  gint id = -1;
  g_object_get(channel_.get(), "id", &id, nullptr);
  guint64 sent = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool found = false;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0 && id >= 0) {
      g_signal_emit_by_name(element, "bytes-sent", static_cast<guint>(id), &sent);
      found = true;
    }
    // Drops the reference to this element before the next one is stored in `item`.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return sent;
}

bool DataChannel::handed_over() const {
  if (buffered_amount() > 0) return false;
  const auto bin = bin_.lock();
  if (!bin) return true;
  // After messages of 10 and 5 bytes sent_ is 15. With the 1-byte acknowledgement and only the
  // first message through, the encoder reports 11 and this is false; with both through it reports
  // 16.
  return sctp_bytes_sent(bin.get()) >= sent_.load();
}

void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(channel_.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void DataChannel::close() {
  GRef<GstElement> bin;
  // With its bin gone the channel already counts as closed, and the stack is not called.
  if (hold_bin(bin)) gst_webrtc_data_channel_close(channel_.get());
}

}  // namespace tqv_core::webrtc
