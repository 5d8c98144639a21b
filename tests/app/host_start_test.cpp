// The host start and the event bridge against a stand-in host: the commands
// each host receives, the state the events leave, and what the windows see.
#include "app/event_bridge.hpp"
#include "app/host_start.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "hooks/demo_hooks.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace farlin_remote_lib;
using tqv_core::host::HostCommand;
using tqv_core::host::HostEvent;
namespace async = tqv_core::async;

namespace {

// Runs posted jobs at once and records what the windows were asked to do.
class FakeShell final : public Shell {
 public:
  // Holds m while the job runs. The recording methods take no lock themselves, so they must be
  // reached from a posted job for wait_emits to read safely. A job must not call post again, as m
  // is not recursive.
  bool post(std::function<void()> job) override {
    std::lock_guard lock(m);
    job();
    cv.notify_all();
    return true;
  }
  void open_accept_window(const std::string& session, bool focus) override { accepts.emplace_back(session, focus); }
  std::expected<void, std::string> open_viewer_window(const shell::ViewerRequest&) override { return {}; }
  void emit_all(const std::string& name, const std::string& json) override { emitted.push_back(name + " " + json); }
  void set_main_title(const std::string& t) override { title = t; }
  void hide_main() override { hidden = true; }

  // Waits up to 5 s until n emits have been recorded in total. Earlier ones count: after
  // wait_emits(1), wait_emits(4) waits for three more.
  bool wait_emits(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return emitted.size() >= n; });
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> accepts;
  std::vector<std::string> emitted;
  std::string title;
  bool hidden = false;
};

struct Spawned {
  tqv_core::host::HostConfig config;
  async::QueueReceiver<HostCommand> commands;
  async::QueueSender<HostEvent> events;
};

// Commands without a name of their own here become "other", so an unexpected one breaks a list
// comparison instead of going unnoticed.
std::string command_name(const HostCommand& c) {
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, HostCommand::LoadGrace>) return "LoadGrace";
        if constexpr (std::is_same_v<T, HostCommand::SetOwnDevices>) return b.allow ? "SetOwnDevices(1)" : "SetOwnDevices(0)";
        if constexpr (std::is_same_v<T, HostCommand::SetOwnDeviceFiles>)
          return b.allow ? "SetOwnDeviceFiles(1)" : "SetOwnDeviceFiles(0)";
        if constexpr (std::is_same_v<T, HostCommand::Shutdown>) return "Shutdown";
        if constexpr (std::is_same_v<T, HostCommand::Accept>) return "Accept " + b.session;
        return "other";
      },
      c.body);
}

// Takes what is queued now without waiting. The commands are removed, so a second drain shows only
// what came in between.
std::vector<std::string> drain(async::QueueReceiver<HostCommand>& rx) {
  std::vector<std::string> out;
  while (auto c = rx.try_recv()) out.push_back(command_name(*c));
  return out;
}

struct HostStart : ::testing::Test {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  async::Runtime runtime{async::Runtime::Options{2, 2}};
  FakeShell shell;
  App app{runtime, shell};
  // Guards spawned where a start or the end of a host runs on another thread than the test.
  std::mutex spawned_m;
  std::vector<Spawned> spawned;

  void SetUp() override {
    // A test instance: the settings and the identity the bridge saves go to
    // the test's folder, never to the user's identity.json.
    env.set("TQV_DATA_DIR", dir.path().string());
    // A value inherited from the environment would have requests accepted without a window and
    // spoil the tests that expect one.
    env.unset("TQV_DEMO_ACCEPT_ALL");
    env.unset("TQV_DEMO_END_AFTER");
    auto c = config::Config::defaults();
    // With no id at the start, one found later must come from a Registered event.
    c.device_id.reset();
    // One flag on and one off, so a mix-up of the two would show in the expected SetOwnDevices(1)
    // and SetOwnDeviceFiles(0).
    c.allow_own_devices = true;
    c.allow_own_device_files = false;
    app.state = std::make_shared<AppState>(dir.path(), c);
    app.host.resolve = [](std::string_view url) { return std::string(url); };
    app.host.spawn = [this](tqv_core::host::HostConfig cfg, async::QueueSender<HostEvent> events) {
      auto [tx, rx] = async::make_queue<HostCommand>();
      std::lock_guard lock(spawned_m);
      spawned.push_back({std::move(cfg), std::move(rx), std::move(events)});
      return tqv_core::host::HostHandle(std::move(tx));
    };
  }
  void TearDown() override {
    spawned.clear();  // closes the event channels: the forwarders end
    runtime.shutdown();
  }
  // Runs the start on the test's own thread, so the spawned entry can be read on return. The
  // fresh, higher number is what lets this start replace an earlier one.
  void start() { start_host_now(app, ++app.next_start); }
};

}  // namespace

TEST_F(HostStart, SecondStartReplacesTheFirst) {
  start();
  // Sets a status that differs from connecting, so the check below proves that the second start
  // resets it.
  app.state->status.set(SignalStatus::online("1", std::nullopt));
  start();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(app.state->status.copy(), SignalStatus::connecting());
  EXPECT_EQ(drain(spawned[0].commands),
            (std::vector<std::string>{"LoadGrace", "SetOwnDevices(1)", "SetOwnDeviceFiles(0)", "Shutdown"}));
  EXPECT_EQ(drain(spawned[1].commands),
            (std::vector<std::string>{"LoadGrace", "SetOwnDevices(1)", "SetOwnDeviceFiles(0)"}));
  EXPECT_EQ(spawned[1].config.device_id, std::nullopt);
  EXPECT_EQ(spawned[1].config.unattended_password, std::nullopt);
}

// The numbers are drawn in order but the starts run in reverse. The newer one fills the slot first
// and its host is spawned[0]; the older one then finds itself outdated, and its host, spawned[1],
// gets the Shutdown.
TEST_F(HostStart, AStartThatFinishesLateShutsItsOwnHostDown) {
  std::uint64_t older = ++app.next_start, newer = ++app.next_start;
  start_host_now(app, newer);
  start_host_now(app, older);
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(drain(spawned[0].commands),
            (std::vector<std::string>{"LoadGrace", "SetOwnDevices(1)", "SetOwnDeviceFiles(0)"}));
  EXPECT_EQ(drain(spawned[1].commands).back(), "Shutdown");
}

TEST_F(HostStart, OverrideAddressIsUsedAndNeverStored) {
  app.host.signal_override = "ws://127.0.0.1:9/ws";
  start();
  EXPECT_EQ(spawned[0].config.signal_url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(app.state->effective_signal_url.copy(), "ws://127.0.0.1:9/ws");
  // Only the host and the effective address see the override. The stored settings keep their own
  // address, so a later save does not make the override permanent.
  EXPECT_NE(app.state->config.copy().signal_url, "ws://127.0.0.1:9/ws");
}

// The resolver blocks on a latch like a lookup that hangs. start_host must return within 500 ms
// with nothing spawned, and the host must appear once the latch opens.
TEST_F(HostStart, HangingResolverDoesNotHoldTheCaller) {
  std::latch release(1);
  app.host.resolve = [&](std::string_view url) {
    release.wait();
    return std::string(url);
  };
  auto t0 = std::chrono::steady_clock::now();
  start_host(app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(spawned.empty());
  release.count_down();
  // Looks up to 500 times, 10 ms apart, so for about 5 s. The lambda takes the lock for each look
  // only, since spawn needs it to add its entry.
  for (int i = 0; i < 500 && [&] { std::lock_guard l(spawned_m); return spawned.empty(); }(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard l(spawned_m);
  EXPECT_EQ(spawned.size(), 1u);
}

TEST_F(HostStart, EventsReachStateWindowsAndPages) {
  start();
  auto& events = spawned[0].events;
  events.send(HostEvent{HostEvent::Registered{"123456789", std::nullopt}});
  ASSERT_TRUE(shell.wait_emits(1));
  EXPECT_EQ(app.state->status.copy(), SignalStatus::online("123456789", std::nullopt));
  EXPECT_EQ(app.state->config.copy().device_id, "123456789");
  // Loads the settings from disk again, which proves that the bridge saved the new id and did not
  // only change the copy in memory.
  EXPECT_EQ(config::Config::load(dir.path()).device_id, "123456789");

  events.send(HostEvent{HostEvent::IncomingRequest{"s1", "987654321", "Ola", std::nullopt, false, "hej", std::nullopt}});
  events.send(HostEvent{HostEvent::SessionStarted{"s2", "Own", std::nullopt, "own_device", Perm{}, true, true}});
  events.send(HostEvent{HostEvent::SignalDisconnected{4}});
  // The first emit plus one for each of the three events just sent.
  ASSERT_TRUE(shell.wait_emits(4));
  EXPECT_EQ(app.state->status.copy(), SignalStatus::offline(4));
  auto sessions = app.state->sessions.copy();
  EXPECT_FALSE(sessions.at("s1").active);
  EXPECT_EQ(sessions.at("s1").message, "hej");
  EXPECT_TRUE(sessions.at("s2").active);
  EXPECT_EQ(sessions.at("s2").from_id, "");
  // The flag is the focus: a request that needs an answer takes it, a session that has already
  // started does not.
  EXPECT_EQ(shell.accepts, (std::vector<std::pair<std::string, bool>>{{"s1", true}, {"s2", false}}));
  EXPECT_EQ(shell.emitted[1].rfind("host-event {\"type\":\"incoming_request\"", 0), 0u) << shell.emitted[1];

  events.send(HostEvent{HostEvent::SessionEnded{"s1", "closed"}});
  // An end for a session the state does not know is harmless there and still reaches the pages,
  // hence six emits in the next wait.
  events.send(HostEvent{HostEvent::SessionEnded{"nope", "closed"}});
  ASSERT_TRUE(shell.wait_emits(6));
  EXPECT_EQ(app.state->sessions.copy().count("s1"), 0u);
}

TEST_F(HostStart, SameIdAgainWritesNoSettings) {
  start();
  host_event_bridge(app, convert_host_event(HostEvent{HostEvent::Registered{"123456789", std::nullopt}}));
  // With the file gone, any further save would bring it back. The second registration has the same
  // id and differs only in its other field, which must change the status alone.
  std::filesystem::remove(dir.path() / "config.json");
  host_event_bridge(app, convert_host_event(HostEvent{HostEvent::Registered{"123456789", "a@fl"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
  EXPECT_EQ(app.state->status.copy(), SignalStatus::online("123456789", "a@fl"));
}

TEST_F(HostStart, AcceptAllAcceptsWithoutWindowOrEvent) {
  env.set("TQV_DEMO_ACCEPT_ALL", "1");
  start();
  // Throws away the commands of the start, so the next drain shows only what the request caused.
  drain(spawned[0].commands);
  host_event_bridge(app, convert_host_event(HostEvent{
                             HostEvent::IncomingRequest{"s1", "987654321", "Ola", std::nullopt, false, {}, {}}}));
  EXPECT_TRUE(shell.emitted.empty());
  EXPECT_TRUE(shell.accepts.empty());
  EXPECT_EQ(drain(spawned[0].commands), std::vector<std::string>{"Accept s1"});
  host_event_bridge(app, convert_host_event(HostEvent{HostEvent::SessionStarted{
                             "s1", "Ola", std::nullopt, "attended", kAcceptAllPerm, false, false}}));
  // auto copies the entry before the temporary map from copy() is destroyed; a plain reference
  // would dangle.
  auto s = app.state->sessions.copy().at("s1");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.perm, kAcceptAllPerm);
  EXPECT_TRUE(shell.accepts.empty());
  // The single emit belongs to the session start, since the request before it gave none.
  EXPECT_EQ(shell.emitted.size(), 1u);
}

TEST_F(HostStart, StopWaitsForTheHostToEnd) {
  start();
  // Plays a host that needs 100 ms to end. The closed event channel is what stop_host waits for,
  // well within its 3 s.
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard l(spawned_m);
    spawned[0].events = {};  // the host ends: its event channel closes
  });
  EXPECT_TRUE(stop_host(app, std::chrono::seconds(3)));
  host.join();
  // Needs no lock, as the helper thread has been joined.
  EXPECT_EQ(drain(spawned[0].commands).back(), "Shutdown");
}
