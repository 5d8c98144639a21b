/*
 * Opens, reads, writes and closes one WebSocket connection over plain TCP or TLS, behind the
 * WsConnection interface. make_tls_context builds the context that make_ws_connection passes on to
 * the connection. connect() must succeed before start_reading() or write_text() is used. From then
 * on a detached reader turns incoming messages and control frames into Frame values on a queue,
 * while writes go straight to the stream. Running coroutines hold a shared pointer to the
 * connection, so it outlives their pending operations even when the caller lets go.
 */
#include "signal/ws_connection.hpp"

#include <openssl/ssl.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log/outside_text.hpp"
#include "signal/tls_roots.hpp"

namespace tqv_core::signal {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an operation return its error code as the first tuple element instead of throwing, so the
// coroutines below can turn failures into texts or frames.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const error_code& ec) { return ec.message(); }

// Stream is the layer under the WebSocket: tcp_stream for ws, an ssl::stream around it for wss.
// The object must be owned by a shared_ptr, since its methods call shared_from_this().
template <typename Stream>
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Connection(asio::any_io_executor strand, WsUrl url, asio::ssl::context& tls)
      : strand_(strand), url_(std::move(url)), resolver_(strand), ws_(make_stream(strand, tls)) {}

  asio::awaitable<std::expected<void, std::string>> connect() override {
    auto self = this->shared_from_this();
    auto [rec, endpoints] = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), kTuple);
    if (rec) co_return std::unexpected("nie mozna rozwiazac nazwy " + url_.host + ": " + error_text(rec));
    if (endpoints.empty()) co_return std::unexpected("brak adresow dla " + url_.host);
    // abort() may run when the resolver has already finished but this coroutine has not resumed
    // yet. The cancel then stops nothing, and without this check the connect below would open a
    // new socket after the abort.
    if (aborted_) co_return std::unexpected(std::string("przerwano"));

    // Tries the addresses in turn; the error is the last one's.
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kTuple);
    if (cec) co_return std::unexpected("polaczenie TCP: " + error_text(cec));

    // Compiled for the TLS stream only; a plain tcp_stream has no native TLS handle or handshake.
    if constexpr (kTls) {
      auto& ssl = ws_.next_layer();
      // SNI carries DNS names only, so an IP literal is left out of it. It must be set before the
      // handshake, because it travels in the first client message.
      if (!is_ip_literal(url_.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), url_.host.c_str()))
        co_return std::unexpected(std::string("nie mozna ustawic SNI"));
      ssl.set_verify_mode(asio::ssl::verify_peer);
      // The chain check alone would accept a trusted certificate issued for some other host; this
      // callback also requires it to match the host of the URL.
      ssl.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return std::unexpected("TLS: " + tls_error_text(hec));
    }

    // The standard handshake only: no sub-protocol, no extra headers.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    // Compression is not offered to the server, so messages travel uncompressed in both
    // directions.
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    ws_.set_option(pmd);
    // A longer message makes the read fail with message_too_big, which drop_text() words for the
    // log.
    ws_.read_message_max(kMaxMessageBytes);
    auto [wec] = co_await ws_.async_handshake(url_.host_header(), url_.target, kTuple);
    if (wec) co_return std::unexpected("WebSocket: " + error_text(wec));
    ws_.text(true);
    co_return std::expected<void, std::string>{};
  }

  void start_reading(async::QueueSender<Frame> inbound) override {
    // The shared pointer is a parameter of the coroutine and so lives in its frame: the connection
    // stays alive for as long as the loop runs.
    asio::co_spawn(strand_, read_loop(this->shared_from_this(), std::move(inbound)), asio::detached);
  }

  // The text is taken by value because asio::buffer only points into it; the coroutine frame holds
  // it until the write is done. The stream allows one write at a time, so await this one before
  // starting the next.
  asio::awaitable<error_code> write_text(std::string text) override {
    auto self = this->shared_from_this();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return ec;
  }

  void close_detached() override {
    // Bounded in real time: a peer that never answers the close must not
    // keep the socket forever.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
    // The handler does nothing but hold the connection alive until the close operation completes.
    ws_.async_close(websocket::close_reason{}, [self = this->shared_from_this()](error_code) {});
  }

  void abort() override {
    // Read by connect() after the resolve step, the one point where closing the socket would not
    // stop it.
    aborted_ = true;
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static websocket::stream<Stream> make_stream(asio::any_io_executor strand, asio::ssl::context& tls) {
    if constexpr (kTls) {
      return websocket::stream<Stream>(strand, tls);
    } else {
      (void)tls;
      return websocket::stream<Stream>(strand);
    }
  }

  static bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
  }

  static std::string tls_error_text(const error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      // The reason string is the short cause without OpenSSL's library prefix. It is null for
      // codes without a registered reason, and the general message then stays.
      if (auto reason = ERR_reason_error_string(ec.value())) text = reason;
    }
    return text;
  }

  // Reads whole messages until the stream ends or the queue refuses one. A received close frame
  // ends the loop with a Close item and any other read error with an End item, so a reader of the
  // queue must treat both as the last.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self, async::QueueSender<Frame> out) {
    // Control frames do not complete an async_read; the stream reports them here while a read is
    // in progress. Close frames are passed over because the read itself then fails with
    // error::closed.
    self->ws_.control_callback([out](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) out.send(Frame{Frame::Kind::Ping, {}});
      if (kind == websocket::frame_type::pong) out.send(Frame{Frame::Kind::Pong, {}});
    });
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      if (ec == websocket::error::closed) {
        out.send(Frame{Frame::Kind::Close, self->close_text()});
        break;
      }
      if (ec) {
        // Bytes already buffered, or a message whose final frame is not complete, mean that the
        // stream broke off inside a message.
        out.send(Frame{Frame::Kind::End, self->drop_text(ec, buffer.size() != 0 || !self->ws_.is_message_done())});
        break;
      }
      Frame f{self->ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer.data())};
      // async_read appends to the buffer. Without this the next frame would begin with the old
      // message, and the size test above would report a break inside a message.
      buffer.consume(buffer.size());
      if (!out.send(std::move(f))) break;
    }
    // The callback holds its own copy of the queue sender; clearing it releases that copy now
    // instead of when the connection is destroyed.
    self->ws_.control_callback();
  }

  // The server's close frame: its code and its reason (outside text).
  std::string close_text() const {
    const auto& r = ws_.reason();
    std::string text = fmt::format("serwer zamknal polaczenie, kod {}", static_cast<unsigned>(r.code));
    if (!r.reason.empty()) text += ": " + log::outside_text(std::string_view(r.reason.data(), r.reason.size()));
    return text;
  }

  // Why a read failed. The WebSocket layer has already sent its close frame
  // for the protocol faults.
  std::string drop_text(const error_code& ec, bool mid_message) const {
    if (ec == websocket::error::message_too_big)
      return fmt::format("wiadomosc ponad {} B, zamknieto z kodem 1009", kMaxMessageBytes);
    // Tested before the broader protocol condition so that bad UTF-8 keeps its own text and code.
    if (ec == websocket::error::bad_frame_payload) return "niepoprawny UTF-8, zamknieto z kodem 1007";
    if (ec == websocket::condition::protocol_violation)
      return "blad protokolu WebSocket (" + error_text(ec) + "), zamknieto z kodem 1002";
    // A peer that vanishes shows up as eof on plain TCP, as stream_truncated under TLS when the
    // TLS closing alert is missing, or as a reset.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
      return mid_message ? "polaczenie urwane w srodku ramki" : "polaczenie zamkniete bez ramki zamkniecia";
    return "blad odczytu: " + error_text(ec);
  }

  asio::any_io_executor strand_;
  WsUrl url_;
  tcp::resolver resolver_;
  websocket::stream<Stream> ws_;
  bool aborted_ = false;
};

}  // namespace

std::shared_ptr<WsConnection> make_ws_connection(asio::any_io_executor strand, WsUrl url, asio::ssl::context& tls) {
  if (url.secure)
    return std::make_shared<Connection<asio::ssl::stream<beast::tcp_stream>>>(strand, std::move(url), tls);
  return std::make_shared<Connection<beast::tcp_stream>>(strand, std::move(url), tls);
}

std::expected<std::unique_ptr<asio::ssl::context>, std::string> make_tls_context(const std::string& extra_ca_file) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // The tls_client method negotiates the version, so the lower bound has to be set separately.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  auto pem = builtin_root_pem();
  ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return std::unexpected("wbudowane certyfikaty glowne: " + ec.message());
  if (!extra_ca_file.empty()) {
    // Adds to the built-in roots rather than replacing them; a file that cannot be loaded fails
    // the whole context.
    ctx->load_verify_file(extra_ca_file, ec);
    if (ec) return std::unexpected("plik CA " + extra_ca_file + ": " + ec.message());
  }
  return ctx;
}

}  // namespace tqv_core::signal
