// The host service task as the application runs it: a stub signalling
// client, a stub session starter and a manual clock.
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "auth/unattended_auth.hpp"
#include "host/host_handle.hpp"
#include "host_rig.hpp"
#include "stub_platform.hpp"

namespace tqv_test {
namespace {

using namespace std::chrono_literals;
using HE = host::HostEvent;
namespace signal = tqv_core::signal;

// Stands in for the signalling client: keeps the host's channel ends and
// ends when told to stop.
struct StubSignal {
  // Held while the host's channel ends are stored, which happens on the service's side while the
  // test thread waits.
  std::mutex mutex;
  std::condition_variable cv;
  // Also the sign that the client was started: wait_started() waits until it has a value.
  std::optional<signal::SignalConfig> config;
  async::QueueReceiver<records::SignalOut> out;
  async::QueueSender<signal::SignalEvent> events;
  // Atomic because the task sets it on a runtime thread and the tests read it without the mutex.
  std::atomic<bool> stopped{false};

  // The returned function keeps a pointer to this object, which must therefore outlive the
  // service. The spawned task it returns ends once stop becomes true.
  host::SignalStart starter(boost::asio::any_io_executor ex) {
    return [this, ex](signal::SignalConfig c, async::QueueReceiver<records::SignalOut> o,
                      async::QueueSender<signal::SignalEvent> e, async::WatchReceiver<bool> stop) {
      {
        std::lock_guard lock(mutex);
        config = std::move(c);
        out = std::move(o);
        events = std::move(e);
      }
      // Notified after the lock is released, so the woken thread can take it at once.
      cv.notify_all();
      return async::spawn(ex, run(std::move(stop)), "stub-signal");
    };
  }
  boost::asio::awaitable<void> run(async::WatchReceiver<bool> stop) {
    while (!stop.get()) co_await stop.changed();
    stopped = true;
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a start that came earlier is not missed.
    return cv.wait_for(lock, 10s, [&] { return config.has_value(); });
  }
  void send(records::SignalIn msg) { events.send(signal::SignalEvent{signal::SignalEvent::Message{std::move(msg)}}); }
  // Skips messages other than byes. Gives nothing when the queue closes or stays silent for 10 s;
  // the limit starts anew with each message.
  std::optional<std::pair<std::string, std::string>> next_bye() {
    for (;;) {
      auto m = out.recv_for(10s);
      if (!m) return std::nullopt;
      if (auto* b = std::get_if<records::SignalOut::Bye>(&m->body)) return std::pair{b->session, b->reason};
    }
  }
};

// Runs the real service task on a runtime, unlike HostRig. The task works with sig, so the
// destructor waits for its end before the members go; the runtime is declared first and so
// destroyed last.
struct ServiceRig {
  tqv_core::async::Runtime rt;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<StubStarter> starter = std::make_shared<StubStarter>();
  StubSignal sig;
  async::QueueReceiver<HE> events;
  std::optional<host::HostHandle> handle;

  explicit ServiceRig(host::HostConfig config = {}, tqv_core::platform::PlatformPtr platform = {}) {
    auto [tx, rx] = async::make_queue<HE>();
    events = std::move(rx);
    host::HostDeps deps;
    deps.executor = rt.executor();
    deps.sessions = starter;
    deps.platform = std::move(platform);
    deps.start_signal = sig.starter(rt.executor());
    deps.clock = clock;
    deps.stun_url = "stun:stun.example.net:19302";
    handle = host::spawn_host(std::move(config), std::move(tx), std::move(deps));
    // After this the stub holds its config and channel ends, so tests can use them without a
    // further wait.
    EXPECT_TRUE(sig.wait_started());
  }

  // Lets the service end on its own before the runtime goes.
  ~ServiceRig() {
    if (handle) handle->post(host::HostCommand::Shutdown{});
    handle.reset();
    // Without events this allows 2000 rounds of 5 ms, about 10 s of real time, before it reports a
    // failure.
    for (int i = 0; i < 2000; ++i) {
      auto e = events.try_recv();
      // Closed means that the service has let go of its event sender, which happens when its task
      // has ended.
      if (!e && e.error() == async::RecvError::Closed) return;
      if (!e) {
        // The service pauses on the manual clock while shutting down and would sleep forever if
        // nobody moved it.
        clock->advance(100ms);
        std::this_thread::sleep_for(5ms);
      }
    }
    ADD_FAILURE() << "host service did not end";
  }

  // Discards events of other types while searching, so tests must ask for events in the order they
  // occur. Gives nothing once the queue is closed or silent for 10 s.
  template <typename T>
  std::optional<T> next_event() {
    for (;;) {
      auto e = events.recv_for(10s);
      if (!e) return std::nullopt;
      if (auto* x = std::get_if<T>(&e->body)) return *x;
    }
  }

  void incoming(const std::string& id, const std::string& from_id) {
    records::SignalIn::Incoming in;
    in.session = id;
    in.from_id = from_id;
    in.from_name = "Laptop " + from_id;
    // The key follows from the viewer ID, for example "KEY-v1" for "v1"; a matching hello has to
    // pass the same text.
    in.from_pub = "KEY-" + from_id;
    sig.send(records::SignalIn{in});
  }

  // Polls for up to 1000 times 10 ms until the service has started the session, then returns a
  // copy of its event sender. Some tests call it only for this wait.
  async::QueueSender<host::SessionEvent> session_events(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(starter->mutex);
        if (auto it = starter->started.find(id); it != starter->started.end()) return it->second.params.events;
      }
      // Sleeps outside the lock, since the starter needs the same mutex to add the session.
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "session " << id << " never started";
    return {};
  }

  void hello(const std::string& id, const std::string& key, bool pake = false) {
    // Sent through the sender that the host gave the session, as a real session would do.
    session_events(id).send(host::SessionEvent{host::SessionEvent::Hello{id, "fo", "fa", key, pake}});
  }
};

TEST(Service, RequestAcceptAndShutdownInPostingOrder) {
  host::HostConfig config;
  config.signal_url = "wss://signal.example.net/ws";
  config.device_key = "device-secret";
  config.name = "Desk";
  config.device_id = "111 222 333";
  // A present but empty clear password wins over the stored hash: no
  // unattended access.
  config.unattended_password = "";
  config.unattended_password_hash = tqv_core::auth::hash_unattended_password("pw");
  ServiceRig rig(config);

  {
    std::lock_guard lock(rig.sig.mutex);
    EXPECT_EQ(rig.sig.config->url, "wss://signal.example.net/ws");
    EXPECT_EQ(rig.sig.config->key, "device-secret");
    EXPECT_EQ(rig.sig.config->name, "Desk");
    EXPECT_EQ(rig.sig.config->id, "111 222 333");
    ASSERT_TRUE(rig.sig.config->pub);
    EXPECT_EQ(rig.sig.config->pub->size(), 43u);
  }
  rig.sig.events.send(signal::SignalEvent{signal::SignalEvent::Registered{"111 222 333", "desk", std::nullopt}});
  auto reg = rig.next_event<HE::Registered>();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->alias, "desk");

  rig.incoming("s1", "v1");
  rig.hello("s1", "KEY-v1", /*pake=*/true);
  auto req = rig.next_event<HE::IncomingRequest>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->session, "s1");
  // The hello offered pake, but without unattended access the session gets no Pake message and the
  // request goes to the user.
  EXPECT_TRUE(only<SessionMsg::Pake>(rig.starter->take("s1")).empty());

  rig.handle->accept("s1", perm_of({&Perm::input}));
  auto started = rig.next_event<HE::SessionStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->access, "attended");

  rig.incoming("s2", "v2");
  rig.hello("s2", "KEY-v2");
  // Makes sure that the host knows s2 before the rejection is posted.
  ASSERT_TRUE(rig.next_event<HE::IncomingRequest>());

  // Queued commands are handled before the shutdown behind them.
  rig.handle->reject("s2");
  rig.handle->post(host::HostCommand::Shutdown{});
  auto first = rig.next_event<HE::SessionEnded>();
  auto second = rig.next_event<HE::SessionEnded>();
  ASSERT_TRUE(first && second);
  // s2 must come first: its rejection was posted ahead of the shutdown, which then closes the
  // remaining s1. The byes below keep the same order.
  EXPECT_EQ(first->session, "s2");
  EXPECT_EQ(first->reason, "rejected");
  EXPECT_EQ(second->session, "s1");
  EXPECT_EQ(second->reason, "closed");
  EXPECT_EQ(rig.sig.next_bye(), (std::pair<std::string, std::string>{"s2", "rejected"}));
  EXPECT_EQ(rig.sig.next_bye(), (std::pair<std::string, std::string>{"s1", "closed"}));
  // The session learns that the whole host stops: the program waits for its
  // end, so it does not wait long for a viewer that may be gone.
  auto closes = only<SessionMsg::Close>(rig.starter->take("s1"));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0].host_stopping);

  // The signalling client is stopped only after the 100 ms pause.
  ASSERT_TRUE(rig.clock->wait_for_deadline(rig.clock->now() + 100ms));
  // The pause runs on the manual clock, which has not moved yet.
  EXPECT_FALSE(rig.sig.stopped);
  rig.clock->advance(100ms);
  EXPECT_FALSE(rig.events.recv_for(10s).has_value());  // closed once the task has ended
  // The event queue closes only after the client has ended, so no further wait is needed here.
  EXPECT_TRUE(rig.sig.stopped);
  rig.handle->end_session("s1");  // dropped silently
}

TEST(Service, DroppingEveryHandleShutsDownLikeShutdown) {
  ServiceRig rig;
  rig.incoming("s1", "v1");
  // Called for its wait: the session must exist before the last handle goes, or there would be
  // nothing to close.
  rig.session_events("s1");
  rig.handle.reset();
  auto ended = rig.next_event<HE::SessionEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "closed");
  // A session that was never accepted still gets its bye.
  EXPECT_EQ(rig.sig.next_bye(), (std::pair<std::string, std::string>{"s1", "closed"}));
  ASSERT_TRUE(rig.clock->wait_for_deadline(rig.clock->now() + 100ms));
  EXPECT_FALSE(rig.sig.stopped);
  rig.clock->advance(100ms);
  EXPECT_FALSE(rig.events.recv_for(10s).has_value());
  EXPECT_TRUE(rig.sig.stopped);
}

TEST(Service, TickTimesOutRequestsOnTheServiceClock) {
  ServiceRig rig;
  rig.incoming("s1", "v1");
  rig.session_events("s1");
  for (int i = 0; i < 30; ++i) {
    // Waits until the service sleeps again before each step, so that no tick is lost between two
    // moves of the clock. After 30 steps of 1 s the unanswered request has timed out.
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(1s);
  }
  auto ended = rig.next_event<HE::SessionEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "timeout");
  rig.handle->post(host::HostCommand::Shutdown{});
}

TEST(Service, MissingPermissionsAreReportedAtStartInListOrder) {
  ServiceRig rig({}, std::make_shared<PermissionsPlatform>(std::vector<std::string>{"screen_recording", "input"}));
  // Read directly, not through next_event(), to show that the two reports are the very first
  // events.
  auto first = rig.events.recv_for(10s);
  auto second = rig.events.recv_for(10s);
  ASSERT_TRUE(first && second);
  auto* a = std::get_if<HE::PermissionMissing>(&first->body);
  auto* b = std::get_if<HE::PermissionMissing>(&second->body);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, "screen_recording");
  EXPECT_EQ(b->kind, "input");
  rig.handle->post(host::HostCommand::Shutdown{});
}

TEST(Service, RecentRemoteInput) {
  struct Case {
    // Zero stands for no remote input so far and is never recent, whatever the current time.
    uint64_t stored;
    std::optional<uint64_t> now;
    bool recent;
  };
  // The window includes its end: with 2500 ms allowed, a difference of 2500 is recent and 2501 is
  // not. Without a current time, a stored input counts as recent.
  const Case cases[] = {
      {0, 1'000'000, false},         // never
      {1'000'000, 1'002'500, true},  // 2,500 ms after
      {1'000'000, 1'002'501, false},
      {1'000'000, 999'000, true},    // clock went back: no time passed
      {1'000'000, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(host::remote_input_within(c.stored, c.now, 2500), c.recent);
  // These functions take no host, so the noted time is shared by the whole process and outlasts
  // this test.
  host::note_remote_input();
  EXPECT_TRUE(host::recent_remote_input(2500));
  // Long past but not zero, so it is the age that fails here and not the case for no input.
  host::note_remote_input_at(1);
  EXPECT_FALSE(host::recent_remote_input(2500));
}

}  // namespace
}  // namespace tqv_test
