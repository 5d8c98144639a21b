// Starting the host service and talking to it: the handle posts commands;
// the service answers with HostEvents on the channel the caller gave it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/clock.hpp"
#include "async/oneshot.hpp"
#include "async/queue.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "host/host_command.hpp"
#include "host/host_event.hpp"
#include "host/session_starter.hpp"
#include "platform/platform.hpp"
#include "signal/signal_client.hpp"

namespace tqv_core::host {

// A cloneable sender of commands. Posting never blocks; once the service has
// ended, commands are dropped without a word.
class HostHandle {
 public:
  HostHandle() = default;
  explicit HostHandle(async::QueueSender<HostCommand> tx) : tx_(std::move(tx)) {}

  void post(HostCommand::Body command) const { tx_.send(HostCommand{std::move(command)}); }

  void accept(std::string session, records::Perm perm) const;
  void reject(std::string session) const;
  void end_session(std::string session) const;
  void set_permission(std::string session, records::Perm perm) const;
  void send_chat(std::string session, std::string text) const;
  void set_password_hash(std::optional<std::string> hash) const;
  // Completes once the hand-over has finished; reports closure when the
  // service ended before answering.
  async::OneShotReceiver<std::monostate> prepare_update(std::filesystem::path path) const;
  void load_grace(std::filesystem::path path) const;
  void cancel_transfer(std::string session, std::uint32_t id) const;
  void answer_file_request(std::string session, std::uint32_t id, bool allow) const;
  void disable_input_guard(std::string session) const;

 private:
  async::QueueSender<HostCommand> tx_;
};

// Starts the signalling client with the host's channel ends.
using SignalStart = std::function<async::JoinHandle<void>(
    signal::SignalConfig, async::QueueReceiver<records::SignalOut>, async::QueueSender<signal::SignalEvent>,
    async::WatchReceiver<bool>)>;

// What the service runs on and with. The platform implementation is chosen
// by the application, in one place.
struct HostDeps {
  boost::asio::any_io_executor executor;
  platform::PlatformPtr platform;
  std::shared_ptr<SessionStarter> sessions;
  // None: the real signalling client on the executor.
  SignalStart start_signal;
  // None: real time on the executor.
  std::shared_ptr<async::Clock> clock;
  // None: the system clock.
  std::function<uint64_t()> unix_now;
  // The public STUN server every session gets ("stun:" host ":19302").
  std::string stun_url = "stun:stun.l.google.com:19302";
};

HostHandle spawn_host(HostConfig config, async::QueueSender<HostEvent> host_events, HostDeps deps);
HostHandle spawn_host_task(HostConfig config, async::QueueSender<HostEvent> host_events,
                           std::vector<std::string> ice_servers, HostDeps deps);

// The session's input path calls this after every injected event.
void note_remote_input();
void note_remote_input_at(uint64_t unix_ms);
// Whether remote input was injected within the last window_ms milliseconds.
bool recent_remote_input(uint64_t window_ms);
// The rule itself: stored 0 means never; a clock before 1970 (now none)
// counts as no time passed.
bool remote_input_within(uint64_t stored_ms, std::optional<uint64_t> now_ms, uint64_t window_ms);

}  // namespace tqv_core::host
