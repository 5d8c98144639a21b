// The host's signalling client: one task for the life of the host service
// that keeps one WebSocket connection to the signalling server, registers on
// every connection, pings every 25 s, drops a connection silent for 60 s,
// reconnects after 1, 2, 4, 8, 16, then 30 s, turns server messages into
// SignalEvent values and writes the host's SignalOut messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "records/signal_msg.hpp"

namespace tqv_core::signal {

namespace asio = boost::asio;

// Registration data; the task owns its copy.
struct SignalConfig {
  std::string url;                 // "wss://…" ("ws://" only for loopback hosts)
  std::string key;                 // the device key: never logged
  std::string name;
  std::optional<std::string> id;   // replaced by the id of every "registered"
  std::optional<std::string> pub;  // left out of the register message when none
};

struct SignalEvent {
  // A server message tagged incoming, signal, bye, error or update_available.
  struct Message {
    records::SignalIn msg;
  };
  struct Registered {
    std::string id;
    std::optional<std::string> alias;
    std::optional<records::TurnInfo> turn;
  };
  // Sent once before every wait for a reconnect.
  struct Disconnected {
    std::uint64_t retry_in_secs;
  };
  std::variant<Message, Registered, Disconnected> event;
};

struct SignalClientOptions {
  // Time source of the keep-alive, the silence rule, the back-off and the
  // connection time limit; none: real time.
  std::shared_ptr<async::Clock> clock;
  // Tests only: a PEM file of further trusted CA certificates.
  std::string extra_ca_file;
  // Bound on one connection attempt (resolve, TCP, TLS, WebSocket handshake).
  std::chrono::seconds connect_timeout{15};
};

inline constexpr std::chrono::seconds kKeepAliveEvery{25};
inline constexpr std::chrono::seconds kSilenceLimit{60};

// min(2 ^ min(attempt, 5), 30) seconds: 1, 2, 4, 8, 16, then 30.
std::uint64_t reconnect_delay_secs(std::uint32_t attempt);

// The compact JSON text of one message, as it goes into one text frame.
std::string signal_out_to_text(const records::SignalOut& msg);

// Spawns the client task. It ends when `stop` changes (or its sender goes),
// or when every sender of `outgoing` is gone while connected.
async::JoinHandle<void> start_signal_client(asio::any_io_executor executor, SignalConfig config,
                                            async::QueueReceiver<records::SignalOut> outgoing,
                                            async::QueueSender<SignalEvent> events,
                                            async::WatchReceiver<bool> stop, SignalClientOptions options = {});

}  // namespace tqv_core::signal
