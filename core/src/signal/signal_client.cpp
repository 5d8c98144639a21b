#include "signal/signal_client.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/asio/strand.hpp>

#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "records/text_reader.hpp"
#include "signal/url.hpp"
#include "signal/ws_connection.hpp"
#include "startup/core_init.hpp"

namespace tqv_core::signal {

namespace {

constexpr std::string_view kTarget = "tqv_core::signal";

using records::SignalIn;
using records::SignalOut;

// How far into an unreadable frame its tag is looked for. The frame is
// outside input and may be a megabyte of nesting; a tag is near the start.
constexpr std::size_t kTagScanBytes = 4096;

bool plain_tag(std::string_view t) {
  return !t.empty() && t.size() <= 32 && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

// The member "t" of the top-level object, walked in the frame's first
// kTagScanBytes only: "-" when there is no string "t" there, "?" when it is
// not a plain tag (or does not end within the scan).
std::string unreadable_tag(std::string_view text) {
  records::TextReader r(text.substr(0, kTagScanBytes));
  r.skip_ws();
  if (r.peek() != '{') return "-";
  r.bump();
  for (;;) {
    r.skip_ws();
    if (r.peek() != '"') return "-";
    auto key = r.parse_string();
    if (!key) return "-";
    r.skip_ws();
    if (r.peek() != ':') return "-";
    r.bump();
    r.skip_ws();
    if (*key == "t") {
      if (r.peek() != '"') return "-";
      auto t = r.parse_string();
      return t && plain_tag(*t) ? *t : "?";
    }
    if (!r.skip_value()) return "-";
    r.skip_ws();
    if (r.peek() != ',') return "-";
    r.bump();
  }
}

// A short description of a frame that did not read as a message: its tag
// when it has a plain one, its length and the reader's error, which may
// quote a piece of the frame (an unknown tag). The frame's text itself stays
// out of the log.
std::string describe_unreadable(std::string_view text, const std::string& error) {
  return fmt::format("t={} ({} B): {}", unreadable_tag(text), text.size(), log::outside_text(error, 160));
}

std::string_view kind_name(Frame::Kind k) {
  switch (k) {
    case Frame::Kind::Text: return "tekst";
    case Frame::Kind::Binary: return "binarna";
    case Frame::Kind::Ping: return "ping";
    case Frame::Kind::Pong: return "pong";
    case Frame::Kind::Close: return "zamkniecie";
    case Frame::Kind::End: return "koniec";
  }
  return "?";
}

class ClientTask {
 public:
  ClientTask(asio::any_io_executor strand, SignalConfig config, async::QueueReceiver<SignalOut> outgoing,
             async::QueueSender<SignalEvent> events, async::WatchReceiver<bool> stop, SignalClientOptions options)
      : strand_(std::move(strand)),
        config_(std::move(config)),
        outgoing_(std::move(outgoing)),
        events_(std::move(events)),
        stop_(std::move(stop)),
        options_(std::move(options)) {
    if (!options_.clock) options_.clock = std::make_shared<async::SteadyClock>(strand_);
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (stop_requested()) co_return;
      auto outcome = co_await connect_once();
      if (std::holds_alternative<Stopped>(outcome)) co_return;
      if (auto* failed = std::get_if<Failed>(&outcome)) {
        TQV_WARN(kTarget, "sygnalizacja: blad polaczenia: {}", failed->text);
      } else {
        auto conn = std::get<std::shared_ptr<WsConnection>>(std::move(outcome));
        if (co_await connected(conn) == End::Stop) co_return;
        conn->abort();
      }
      if (co_await reconnect_wait() == End::Stop) co_return;
    }
  }

 private:
  struct Stopped {};
  struct Failed {
    std::string text;
  };
  using ConnectOutcome = std::variant<std::shared_ptr<WsConnection>, Failed, Stopped>;
  enum class End { Reconnect, Stop };

  async::Clock& clock() { return *options_.clock; }

  // The stop watch counts any change, and its sender going away, as stop.
  bool stop_requested() const { return stop_.get() || stop_.has_changed(); }

  asio::awaitable<ConnectOutcome> connect_once() {
    auto url = parse_ws_url(config_.url);
    if (!url) co_return Failed{url.error()};
    if (url->secure && !tls_) {
      auto ctx = make_tls_context(options_.extra_ca_file);
      if (!ctx) co_return Failed{ctx.error()};
      tls_ = std::move(*ctx);
    }
    // A TLS context is needed to build the stream type even for ws.
    if (!tls_) tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);

    auto conn = make_ws_connection(strand_, *url, *tls_);
    auto attempt = async::spawn(strand_, conn->connect(), "signal-connect");
    async::Deadline limit(clock(), clock().now() + options_.connect_timeout);
    auto k = co_await async::select(attempt.source(), limit, stop_);
    if (k == 0) {
      auto r = co_await attempt.join();
      if (!r) co_return Failed{"blad wewnetrzny"};
      if (!*r) co_return Failed{r->error()};
      co_return conn;
    }
    // Abandoned: the attempt ends by itself once its socket is gone.
    conn->abort();
    if (k == 2) co_return Stopped{};
    co_return Failed{fmt::format("przekroczono czas polaczenia ({} s)", options_.connect_timeout.count())};
  }

  asio::awaitable<End> connected(const std::shared_ptr<WsConnection>& conn) {
    // Whatever was queued while no connection was open is never delivered.
    while (outgoing_.try_recv()) {
    }
    SignalOut reg{SignalOut::Register{
        .v = 1,
        .id = config_.id,
        .key = config_.key,
        .name = config_.name,
        .app = std::string(startup::app_version_or_default()),
        .pub = config_.pub,
    }};
    if (co_await conn->write_text(signal_out_to_text(reg))) co_return End::Reconnect;

    last_inbound_ = clock().now();
    async::Interval tick(clock(), kKeepAliveEvery);
    auto [inbound_tx, inbound] = async::make_queue<Frame>();
    conn->start_reading(std::move(inbound_tx));

    for (;;) {
      auto k = co_await async::select(inbound, outgoing_, tick, stop_);
      switch (k) {
        case 0: {
          auto frame = inbound.try_recv();
          if (!frame) co_return End::Reconnect;
          if (frame->kind == Frame::Kind::End || frame->kind == Frame::Kind::Close) {
            TQV_INFO(kTarget, "sygnalizacja: rozlaczono: {}", frame->payload);
            co_return End::Reconnect;
          }
          last_inbound_ = clock().now();
          TQV_TRACE(kTarget, "sygnalizacja: ramka {} ({} B)", kind_name(frame->kind), frame->payload.size());
          if (frame->kind == Frame::Kind::Text) {
            if (!co_await on_text(*conn, frame->payload)) co_return End::Reconnect;
          }
          break;
        }
        case 1: {
          auto msg = outgoing_.try_recv();
          if (!msg) {
            if (msg.error() == async::RecvError::Closed) {
              conn->abort();  // no closing handshake
              co_return End::Stop;
            }
            break;
          }
          if (co_await conn->write_text(signal_out_to_text(*msg))) co_return End::Reconnect;
          break;
        }
        case 2: {
          tick.consume();
          auto quiet = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - last_inbound_);
          if (quiet >= kSilenceLimit) {
            TQV_WARN(kTarget, "sygnalizacja: brak odpowiedzi {}s, rozlaczam", kSilenceLimit.count());
            co_return End::Reconnect;
          }
          if (co_await conn->write_text(signal_out_to_text(SignalOut{SignalOut::Ping{}}))) co_return End::Reconnect;
          break;
        }
        default:
          conn->close_detached();
          co_return End::Stop;
      }
    }
  }

  // False when the connection has to go.
  asio::awaitable<bool> on_text(WsConnection& conn, const std::string& text) {
    auto parsed = SignalIn::from_str(text);
    if (!parsed) {
      TQV_DEBUG(kTarget, "sygnalizacja: nieznana wiadomosc: {}", describe_unreadable(text, parsed.error()));
      co_return true;
    }
    auto& body = parsed->body;
    if (auto* reg = std::get_if<SignalIn::Registered>(&body)) {
      attempt_ = 0;
      config_.id = reg->id;
      events_.send(SignalEvent{SignalEvent::Registered{std::move(reg->id), std::move(reg->alias), std::move(reg->turn)}});
    } else if (std::holds_alternative<SignalIn::Ping>(body)) {
      (void)co_await conn.write_text(signal_out_to_text(SignalOut{SignalOut::Pong{}}));  // a failure is ignored
    } else if (std::holds_alternative<SignalIn::Pong>(body)) {
      // Its frame has already counted as a sign of life.
    } else {
      events_.send(SignalEvent{SignalEvent::Message{std::move(*parsed)}});
    }
    co_return true;
  }

  asio::awaitable<End> reconnect_wait() {
    const auto delay = reconnect_delay_secs(attempt_);
    if (attempt_ != std::numeric_limits<std::uint32_t>::max()) ++attempt_;
    events_.send(SignalEvent{SignalEvent::Disconnected{delay}});
    async::Deadline until(clock(), clock().now() + std::chrono::seconds(delay));
    auto k = co_await async::select(until, stop_);
    co_return k == 0 ? End::Reconnect : End::Stop;
  }

  asio::any_io_executor strand_;
  SignalConfig config_;
  async::QueueReceiver<SignalOut> outgoing_;
  async::QueueSender<SignalEvent> events_;
  async::WatchReceiver<bool> stop_;
  SignalClientOptions options_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::uint32_t attempt_ = 0;
  async::Clock::time_point last_inbound_{};
};

asio::awaitable<void> run_client(std::unique_ptr<ClientTask> task) { co_await task->run(); }

}  // namespace

std::uint64_t reconnect_delay_secs(std::uint32_t attempt) {
  return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(attempt, 5), 30);
}

std::string signal_out_to_text(const records::SignalOut& msg) {
  std::string text;
  text.reserve(128);
  msg.serialize(text);
  return text;
}

async::JoinHandle<void> start_signal_client(asio::any_io_executor executor, SignalConfig config,
                                            async::QueueReceiver<records::SignalOut> outgoing,
                                            async::QueueSender<SignalEvent> events,
                                            async::WatchReceiver<bool> stop, SignalClientOptions options) {
  auto strand = asio::make_strand(executor);
  auto task = std::make_unique<ClientTask>(strand, std::move(config), std::move(outgoing), std::move(events),
                                           std::move(stop), std::move(options));
  return async::spawn(strand, run_client(std::move(task)), "signal");
}

}  // namespace tqv_core::signal
