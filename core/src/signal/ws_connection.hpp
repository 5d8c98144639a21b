// One WebSocket client connection of the signalling client, over TCP or TLS.
// Every member runs on the strand given at creation, and so does each
// coroutine it starts: reads and writes of one connection never overlap in
// time, although a read and a write may be pending together.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "async/queue.hpp"
#include "signal/url.hpp"

namespace tqv_core::signal {

namespace asio = boost::asio;

// The largest message the reader takes. Signalling messages are a few
// kilobytes (an SDP offer is the largest); anything past this is refused by
// its frame header, before its payload is read or stored.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// What the reader hands on. Ping, Pong and Close are WebSocket control
// frames; End is a read error or the end of the stream (the last item).
struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind;
  // The text or binary data; for Close and End why the connection went, as
  // a text for the log; empty for the others.
  std::string payload;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Resolves the host, tries its addresses in turn, makes the TLS handshake
  // (wss) and the WebSocket handshake. The error is a text for the log.
  virtual asio::awaitable<std::expected<void, std::string>> connect() = 0;
  // Starts a reader that passes every frame, control frames too, to the
  // queue until the stream ends (then End). WebSocket pings are answered by
  // the WebSocket layer.
  virtual void start_reading(async::QueueSender<Frame> inbound) = 0;
  virtual asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;
  // Writes a close frame without a status code and lets the connection go;
  // the caller does not wait for the peer's answer.
  virtual void close_detached() = 0;
  // Drops the socket at once; pending operations end with an error.
  virtual void abort() = 0;
};

// tls must outlive the connection; it is used for wss URLs only.
std::shared_ptr<WsConnection> make_ws_connection(asio::any_io_executor strand, WsUrl url,
                                                 asio::ssl::context& tls);

// The client TLS context: TLS 1.2 or 1.3, peer verification against the
// built-in roots (and, for tests, the CA certificates of extra_ca_file).
std::expected<std::unique_ptr<asio::ssl::context>, std::string> make_tls_context(
    const std::string& extra_ca_file);

}  // namespace tqv_core::signal
