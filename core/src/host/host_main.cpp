// The host service task: start, the fair loop over commands, signalling
// events, session events and the 1 s tick, and shutdown.
#include <array>

#include "host/host_handle.hpp"
#include "host/host_service.hpp"
#include "identity/identity_key.hpp"
#include "log/log.hpp"
#include "order/host_selection.hpp"
#include "startup/core_init.hpp"
#include "state/unix_time.hpp"

namespace tqv_core::host {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tqv_core::host";
using namespace std::chrono_literals;

// A source that is never ready: stands in for a channel that has closed.
class Never final : public async::Selectable {
 public:
  // Neither ready nor able to wake anyone, so select_among passes over it while the other sources
  // keep their places.
  bool ready() override { return false; }
  void subscribe(const std::shared_ptr<async::Waker>&) override {}
  void unsubscribe(const std::shared_ptr<async::Waker>&) override {}
};

// A key that cannot be loaded or created does not stop the service: it runs with a temporary one,
// whose public key will be different at the next start. Without a state directory the same
// happens, but with no warning.
std::shared_ptr<const tqv_crypto::identity::IdentityKey> host_identity() {
  if (auto dir = startup::state_dir()) {
    auto key = tqv_crypto::identity::load_or_create_identity(*dir);
    if (key) return std::make_shared<const tqv_crypto::identity::IdentityKey>(std::move(*key));
    TQV_WARN(kTarget, "klucz tozsamosci: {} - uzywam tymczasowego", key.error());
  }
  return std::make_shared<const tqv_crypto::identity::IdentityKey>(tqv_crypto::identity::generate_identity_key());
}

// The parameters are taken by value so that the coroutine owns them; spawn_host_task returns while
// it is still running.
asio::awaitable<void> host_main(HostConfig config, async::QueueSender<HostEvent> host_events,
                                std::vector<std::string> ice_servers, HostDeps deps,
                                async::QueueReceiver<HostCommand> commands) {
  auto [signal_out_tx, signal_out_rx] = async::make_queue<records::SignalOut>();
  auto [signal_ev_tx, signal_ev_rx] = async::make_queue<signal::SignalEvent>();
  auto [session_ev_tx, session_ev_rx] = async::make_queue<SessionEvent>();
  // Stays false for the life of the loop; the change to true at the very end tells the signalling
  // client to stop.
  auto [stop_tx, stop_rx] = async::make_watch<bool>(false);

  if (deps.platform) {
    for (auto& name : deps.platform->missing_permissions())
      host_events.send(HostEvent{HostEvent::PermissionMissing{std::move(name)}});
  }

  // Lives in the coroutine's frame, and the handlers get it by reference, so it lasts until the
  // shutdown steps below are done.
  HostService s;
  s.identity = host_identity();
  const std::string pub = s.identity->public_key_text();
  if (config.unattended_password) {
    if (!config.unattended_password->empty()) s.auth.hash = auth::hash_unattended_password(*config.unattended_password);
  } else {
    s.auth.parse_password_hash(config.unattended_password_hash);
  }
  s.ice_servers = std::move(ice_servers);
  s.platform = deps.platform;
  // From here on events go through s.host_events; the parameter has been moved from, which is why
  // the missing permissions are reported above.
  s.host_events = std::move(host_events);
  s.signal_out = std::move(signal_out_tx);
  s.session_events = std::move(session_ev_tx);
  s.force_relay = config.force_relay;
  s.clock = deps.clock;
  s.unix_now = deps.unix_now ? deps.unix_now : [] { return state::unix_now(); };
  s.executor = deps.executor;
  s.starter = deps.sessions;

  signal::SignalConfig sc{config.signal_url, config.device_key, config.name, config.device_id, pub};
  async::JoinHandle<void> client;
  // Only one of the two branches runs, so the channel ends are each moved once. Whichever client
  // is started, shutdown joins it through the same handle.
  if (deps.start_signal) {
    client = deps.start_signal(std::move(sc), std::move(signal_out_rx), std::move(signal_ev_tx), std::move(stop_rx));
  } else {
    signal::SignalClientOptions options;
    options.clock = deps.clock;
    client = signal::start_signal_client(deps.executor, std::move(sc), std::move(signal_out_rx),
                                         std::move(signal_ev_tx), std::move(stop_rx), std::move(options));
  }

  // The first tick is due at once; missed ticks come one after another.
  async::Interval tick(*s.clock, 1s);
  host_tick(s, s.now());

  Never never;
  bool signal_open = true;
  for (;;) {
    // The position in this array is the branch number tested below, so the two must change
    // together. It is rebuilt on each pass because a closed signalling channel is replaced by
    // never.
    std::array<async::Selectable*, 4> sources{&commands, signal_open ? static_cast<async::Selectable*>(&signal_ev_rx)
                                                                      : &never,
                                              &session_ev_rx, &tick};
    const std::size_t branch = co_await async::select_among(sources);
    if (branch == 0) {
      auto c = commands.try_recv();
      // An empty queue is only a wake-up without a command. A closed one, with no sender left,
      // ends the service just as Shutdown does; testing !c first keeps the body from being read
      // when there is none.
      if (!c && c.error() == async::RecvError::Empty) continue;
      if (!c || std::holds_alternative<HostCommand::Shutdown>(c->body)) break;
      handle_host_command(s, std::move(*c));
    } else if (branch == 1) {
      auto ev = signal_ev_rx.try_recv();
      if (ev)
        handle_signal_event(s, std::move(*ev));
      else if (ev.error() == async::RecvError::Closed)
        signal_open = false;
    } else if (branch == 2) {
      // Nothing to receive is simply ignored. The service holds a sender for this queue itself, so
      // closure needs no branch here.
      if (auto ev = session_ev_rx.try_recv()) handle_session_event(s, std::move(*ev));
    } else {
      // One tick is taken per pass, so after a stall the other sources still get their turn
      // between the overdue ones. host_tick gets the present time, not the time the tick was due.
      tick.consume();
      host_tick(s, s.now());
    }
  }

  // The ids are collected first because close_session removes entries, which would upset a loop
  // over the table itself.
  for (const auto& id : order::collect_session_ids(s.sessions)) close_session(s, id, "closed", "closed", true);
  // The order matters: the byes have just been queued, and the pause gives the client time to send
  // them before it is told to stop.
  co_await async::sleep_for(*s.clock, 100ms);
  stop_tx.send(true);
  // Waits for the client to finish before the service's state and channels are destroyed.
  co_await client.join();
}

}  // namespace

HostHandle spawn_host_task(HostConfig config, async::QueueSender<HostEvent> host_events,
                           std::vector<std::string> ice_servers, HostDeps deps) {
  // The clock must be set before host_main starts, since its timer and deadlines use it without a
  // check.
  if (!deps.clock) deps.clock = std::make_shared<async::SteadyClock>(deps.executor);
  auto [tx, rx] = async::make_queue<HostCommand>();
  // Copied out before deps is moved into the coroutine in the call below.
  auto executor = deps.executor;
  async::spawn(executor,
               host_main(std::move(config), std::move(host_events), std::move(ice_servers), std::move(deps),
                         std::move(rx)),
               "tqv-host");
  return HostHandle(std::move(tx));
}

HostHandle spawn_host(HostConfig config, async::QueueSender<HostEvent> host_events, HostDeps deps) {
  // The STUN address is read here, while deps is still whole; the next line moves it away.
  std::vector<std::string> ice{deps.stun_url};
  return spawn_host_task(std::move(config), std::move(host_events), std::move(ice), std::move(deps));
}

}  // namespace tqv_core::host
