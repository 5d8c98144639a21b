// The hand-over and the update job's second half against the real host
// service (stub sessions and signalling, a manual clock for the host and
// another for the job), through the shell's state, host start and windows.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/hand_over.hpp"
#include "app/host_start.hpp"
#include "app/updater_app.hpp"
#include "host_rig.hpp"
#include "stub_signal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/cells.hpp"
#include "updater/install_job.hpp"
#include "updater/installer.hpp"
#include "updater/update_commands.hpp"

using namespace farlin_remote_lib;
using namespace std::chrono_literals;
using tqv_core::host::HostCommand;
using tqv_core::host::HostEvent;
namespace async = tqv_core::async;
namespace upd = farlin_remote_lib::updater;

namespace {

// Records what the shell is asked to do instead of touching real windows. The runtime's threads
// can call in while the test reads, so the methods that use the lists take m.
class FakeShell final : public Shell {
 public:
  // Runs the job on the caller's thread without holding m: a job that calls emit_all or
  // close_window would otherwise lock the same non-recursive mutex twice.
  bool post(std::function<void()> job) override {
    job();
    return true;
  }
  void open_accept_window(const std::string& session, bool) override {
    std::lock_guard lock(m);
    labels.push_back("accept-" + session);
  }
  std::expected<void, std::string> open_viewer_window(const shell::ViewerRequest&) override { return {}; }
  void emit_all(const std::string& name, const std::string& json) override {
    std::lock_guard lock(m);
    emitted.push_back(name + " " + json);
  }
  void set_main_title(const std::string&) override {}
  void hide_main() override {}
  // Returns a copy, so a caller can close windows while it walks the list.
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(m);
    return labels;
  }
  void close_window(const std::string& label) override {
    std::lock_guard lock(m);
    closed.push_back(label);
    std::erase(labels, label);
  }
  // Copies one list under the lock, chosen by member pointer, as in get(&FakeShell::labels).
  std::vector<std::string> get(std::vector<std::string> FakeShell::*field) {
    std::lock_guard lock(m);
    return this->*field;
  }

  std::mutex m;
  std::vector<std::string> emitted, closed;
  std::vector<std::string> labels{"main"};
};

// Every host the shell starts is a real host service.
struct Hosts {
  async::Runtime& rt;
  // Shared by all hosts and separate from the fixture's job_clock, so a test can let a host's
  // waits run out while the job's limit stands still.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<tqv_test::StubStarter> starter = std::make_shared<tqv_test::StubStarter>();
  std::mutex m;
  std::vector<std::unique_ptr<tqv_test::StubSignal>> signals;
  // One token per host, at the same index as its entry in signals; an expired token means that
  // host has ended.
  std::vector<std::weak_ptr<int>> running;

  // The host is recorded only after the wait for its signalling to start, so a test that sees
  // count() rise can send through signal(i) at once.
  tqv_core::host::HostHandle spawn(tqv_core::host::HostConfig config,
                                   async::QueueSender<HostEvent> events) {
    auto sig = std::make_unique<tqv_test::StubSignal>();
    tqv_core::host::HostDeps deps;
    deps.executor = rt.executor();
    deps.sessions = starter;
    // The host's task keeps its deps until its frame is gone, so the token
    // expires only when the host has really ended.
    auto token = std::make_shared<int>(0);
    // The lambda's copy of token travels into the host with deps. The local copy goes when spawn
    // returns, which leaves only the weak entry in running to watch the host.
    deps.start_signal = [start = sig->starter(rt.executor()), token](auto... args) {
      return start(std::move(args)...);
    };
    deps.clock = clock;
    deps.stun_url = "stun:stun.example.net:19302";
    auto h = tqv_core::host::spawn_host(std::move(config), std::move(events), std::move(deps));
    EXPECT_TRUE(sig->wait_started());
    std::lock_guard lock(m);
    signals.push_back(std::move(sig));
    running.push_back(token);
    return h;
  }
  bool all_ended() {
    std::lock_guard lock(m);
    return std::all_of(running.begin(), running.end(), [](auto& t) { return t.expired(); });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return signals.size();
  }
  // The reference stays valid after the lock is released: each StubSignal sits behind a
  // unique_ptr, so a growing vector moves the pointer and not the object.
  tqv_test::StubSignal& signal(std::size_t i) {
    std::lock_guard lock(m);
    return *signals.at(i);
  }
};

// Polls f every 5 ms of real time. The last call after the deadline catches a condition that came
// true during the final sleep.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cells belong to the process and not to this fixture, so what an earlier test stored
    // would still be there.
    upd::reset_cells_for_tests();
    env.set("TQV_DATA_DIR", dir.path().string());
    app.state = std::make_shared<AppState>(dir.path(), config::Config::defaults());
    app.host.spawn = [this](tqv_core::host::HostConfig c, async::QueueSender<HostEvent> e) {
      return hosts.spawn(std::move(c), std::move(e));
    };
    app.host.resolve = [](std::string_view url) { return std::string(url); };
    // With job_clock handed in, the 1.5 s answer limit, the countdown and the watchdog move only
    // when a test advances that clock.
    updates = std::make_shared<UpdaterApp>(app, upd::UpdaterSettings{}, &job_clock);
    app.updates = updates;
  }
  void TearDown() override {
    // A host still asleep when the runtime goes is never freed: every host
    // the test started must end here. A stopping host gives its byes 100 ms
    // on its clock, which only the test moves on.
    host_shutdown(*app.state);
    EXPECT_TRUE(run_host_until([&] { return hosts.all_ended(); })) << "a host is still running";
    // Must follow the loop above: stop_host blocks the test thread, and nothing else would move
    // the hosts' clock meanwhile.
    EXPECT_TRUE(stop_host(app, 3s)) << "the installed host's events have not ended";
  }
  bool host_in_slot() {
    return app.state->host.with([](const auto& h) { return h.has_value(); });
  }
  // A started session s1 of viewer v1 on the running host.
  void start_session() {
    start_host(app);
    // start_host returns before the host exists. Both conditions are needed: the slot for accept
    // further down, the recorded signal for the send that comes next.
    ASSERT_TRUE(eventually([&] { return host_in_slot() && hosts.count() >= 1; }));
    tqv_core::records::SignalIn::Incoming in;
    in.session = "s1";
    in.from = "conn-s1";
    in.from_id = "v1";
    in.from_name = "Laptop";
    in.from_pub = "KEY-v1";
    hosts.signal(hosts.count() - 1).send(tqv_core::records::SignalIn{in});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(hosts.starter->mutex);
      return hosts.starter->started.contains("s1");
    }));
    // Copies the sender out and lets go of the starter's mutex before sending, so a host thread
    // that needs the starter is not held up.
    auto events = [&] {
      std::lock_guard lock(hosts.starter->mutex);
      return hosts.starter->started.at("s1").params.events;
    }();
    // Plays the viewer's hello, which the test has to supply for the stub session. The wait after
    // it makes sure the app knows s1 before it is accepted.
    events.send(tqv_core::host::SessionEvent{tqv_core::host::SessionEvent::Hello{"s1", "fo", "fa", "KEY-v1", false}});
    ASSERT_TRUE(eventually([&] { return app.state->sessions.with([](auto& m) { return m.contains("s1"); }); }));
    app.state->host.with([](auto& h) { h->accept("s1", tqv_core::records::Perm{true, true}); });
    // accept is only a command to the host. The session becomes active once the host's own event
    // has come back into the app's state.
    ASSERT_TRUE(eventually([&] {
      return app.state->sessions.with([](auto& m) { return m.contains("s1") && m.at("s1").active; });
    }));
  }
  std::vector<tqv_core::session::SessionMsg::Body> inbox() { return hosts.starter->take("s1"); }
  // Moves the host's clock on until the hand-over's reply has come.
  bool run_host_until(std::function<bool()> done) {
    // At most 400 steps of 100 ms, so up to 40 s of host time in about 2 s of real time. The sleep
    // lets the runtime's threads react to one step before the next.
    for (int i = 0; i < 400 && !done(); ++i) {
      hosts.clock->advance(100ms);
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // Members are destroyed in reverse order, so hosts and app go before the shell and the runtime
  // they refer to, and the data folder outlasts them.
  tqv_test::ScopedEnv env;
  tqv_test::TempDir dir;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  async::ManualClock job_clock;
  FakeShell shell;
  App app{runtime, shell};
  Hosts hosts{runtime};
  std::shared_ptr<UpdaterApp> updates;
};

TEST_F(HandOver, WithARealHostTheGraceFileIsWrittenWindowsCloseAndTheSlotEmpties) {
  start_session();
  // "Main" and "main2" show that the main window is matched by its exact name: both must be closed
  // along with the viewer and accept windows.
  shell.labels = {"main", "viewer-123", "accept-s1", "Main", "main2"};
  const auto t0 = job_clock.now();
  auto h = async::spawn(runtime.executor(), upd::prepare_update(*updates), "prepare");
  const auto grace = dir / "update-grace.json";
  // The hosts' clock has not moved yet, so the hand-over is caught between writing the file and
  // getting its answer.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(grace); }));
  EXPECT_NE(tqv_test::read_file(grace).find("v1"), std::string::npos);
  EXPECT_FALSE(h.finished()) << "waits for the host's answer";
  ASSERT_TRUE(run_host_until([&] { return h.finished(); }));
  EXPECT_EQ(job_clock.now(), t0) << "the answer came; the 1.5 s limit never ran out";
  EXPECT_EQ(shell.get(&FakeShell::labels), std::vector<std::string>{"main"});
  EXPECT_FALSE(host_in_slot());
  auto msgs = inbox();
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](auto& m) {
    return std::holds_alternative<tqv_core::session::SessionMsg::Updating>(m);
  }));
  EXPECT_EQ(hosts.signal(0).byes(), (std::vector<std::pair<std::string, std::string>>{{"s1", "updating"}}));
  // The session leaves the state through the host's events, which may arrive after the hand-over
  // has finished, hence the wait.
  EXPECT_TRUE(eventually([&] { return !app.state->sessions.with([](auto& m) { return m.contains("s1"); }); }));

  // A second call: nothing to ask, nothing to wait for, only new windows close.
  shell.labels = {"main", "viewer-9"};
  auto again = async::spawn(runtime.executor(), upd::prepare_update(*updates), "again");
  ASSERT_TRUE(again.wait_for(5s));
  EXPECT_EQ(shell.get(&FakeShell::labels), std::vector<std::string>{"main"});
  // After the page's command the host stays down: no watchdog, nothing
  // that waits on the clock to bring it back.
  EXPECT_EQ(job_clock.sleepers(), 0u);
  // Twice the 60 s of the install job's watchdog, so one started here would be long overdue.
  job_clock.advance(120s);
  EXPECT_EQ(hosts.count(), 1u);
}

// Puts a bare command queue in the slot instead of a host. Whether the test keeps or drops the
// receiving end decides if the hand-over has to wait out its limit.
TEST_F(HandOver, StandInHostsThatNeverAnswerOrAreGone) {
  struct Row {
    const char* name;
    bool receiver_alive;
    bool waits;
  };
  for (const Row& row : {Row{"never answers: 1.5 s, then on", true, true}, Row{"already ended: no wait", false, false}}) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = async::make_queue<HostCommand>();
    std::optional<async::QueueReceiver<HostCommand>> keep;
    // A kept receiver is a host that is alive but silent. In the other case gone takes rx and is
    // destroyed at the end of that statement, so the queue is closed before the hand-over starts.
    if (row.receiver_alive) keep = std::move(rx);
    else auto gone = std::move(rx);
    app.state->host.set(tqv_core::host::HostHandle(std::move(tx)));
    shell.labels = {"main", "viewer-1"};
    auto h = async::spawn(runtime.executor(), upd::prepare_update(*updates), "prepare");
    if (row.waits) {
      // The clock may move only once the hand-over sleeps towards 1.5 s. Advanced earlier, the
      // limit would be counted from the later time and the sleep would not end.
      ASSERT_TRUE(job_clock.wait_for_deadline(job_clock.now() + 1500ms));
      EXPECT_FALSE(h.finished());
      EXPECT_EQ(shell.get(&FakeShell::labels).size(), 2u);
      job_clock.advance(1500ms);
    }
    ASSERT_TRUE(h.wait_for(5s));
    EXPECT_FALSE(host_in_slot());
    EXPECT_EQ(shell.get(&FakeShell::labels), std::vector<std::string>{"main"});
    // The order shows that a host which never answered is still told to shut down once the limit
    // is over.
    if (keep) {
      std::vector<std::string> got;
      while (auto c = keep->try_recv())
        got.push_back(std::holds_alternative<HostCommand::PrepareUpdate>(c->body) ? "PrepareUpdate"
                      : std::holds_alternative<HostCommand::Shutdown>(c->body)    ? "Shutdown"
                                                                                   : "other");
      EXPECT_EQ(got, (std::vector<std::string>{"PrepareUpdate", "Shutdown"}));
    }
  }
  // An abandoned hand-over leaves windows and host where they are.
  auto [tx, rx] = async::make_queue<HostCommand>();
  // This rx lives to the end of the test, so the queue stays open and the hand-over runs into its
  // full limit.
  app.state->host.set(tqv_core::host::HostHandle(std::move(tx)));
  shell.labels = {"main", "viewer-1"};
  // Although the flag is set from the start, the hand-over still sleeps its 1.5 s. What the flag
  // stops is what follows: closing the windows and emptying the slot.
  auto abandoned = std::make_shared<std::atomic<bool>>(true);
  auto h = async::spawn(runtime.executor(), prepare_for_update(app, job_clock, abandoned), "given-up");
  ASSERT_TRUE(job_clock.wait_for_sleepers(1));
  job_clock.advance(1500ms);
  ASSERT_TRUE(h.wait_for(5s));
  EXPECT_TRUE(host_in_slot());
  EXPECT_EQ(shell.get(&FakeShell::labels).size(), 2u);
}

// Runs the job from the notice through countdown and hand-over to an installation that fails.
// job_clock drives the countdown, while the hosts' clock lets the old host finish its goodbyes.
TEST_F(HandOver, AFailedInstallationBringsTheHostBackWithTheGraceFile) {
  // The count covers the whole process, so the check at the end compares with this value and not
  // with zero.
  const std::size_t watchdogs_before = upd::watchdogs_pending();
  start_session();
  // The job puts the seconds left in place of {s}: with a countdown of 30 the viewer reads
  // "Aktualizacja za 30 s".
  upd::store_update_notice("Aktualizacja za {s} s");
  std::atomic<int> installs{0};
  // Both checks pass, so the failure comes as late as it can, after the old host has been handed
  // over.
  struct FailingStep final : upd::InstallStep {
    // A local class cannot use the function's automatic variables, so the counter comes in by
    // pointer.
    std::atomic<int>* n;
    std::expected<void, std::string> check_target() override { return {}; }
    std::expected<void, std::string> check_package(const upd::Release&, const upd::VerifiedPackage&) override {
      return {};
    }
    std::expected<void, std::string> install(const upd::Release&, const upd::VerifiedPackage&,
                                             upd::CommitGate&) override {
      ++*n;
      return std::unexpected(std::string("dysk pełny"));
    }
  } step;
  step.n = &installs;
  updates->set_install_step(&step);
  upd::Release release;
  release.version = "0.1.13";
  auto job = async::spawn(runtime.executor(), upd::install_and_restart(*updates, release, upd::VerifiedPackage{}), "job");

  ASSERT_TRUE(eventually([&] {
    auto m = inbox();
    return std::any_of(m.begin(), m.end(), [](auto& b) {
      auto* c = std::get_if<tqv_core::session::SessionMsg::Chat>(&b);
      return c && c->text == "Aktualizacja za 30 s";
    });
  })) << "the notice reaches the viewer as a chat from the host";
  // One second per round, each only after the job's next sleep is registered. Advancing before
  // that would move the time first and shift the deadline the job then picks.
  for (int s = 0; s < 30; ++s) {
    ASSERT_TRUE(job_clock.wait_for_deadline(job_clock.now() + 1s));
    job_clock.advance(1s);
  }
  // From here job_clock stands still and only the hosts' clock moves, so the host's answer ends
  // the wait and not the limit.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "update-grace.json"); }));
  ASSERT_TRUE(run_host_until([&] { return job.finished(); }));
  // The outer optional tells whether the job left a result, the inner one whether that result is
  // an error text: the step's own message behind the job's prefix.
  EXPECT_EQ(job.result(), std::optional<std::optional<std::string>>(std::string("instalacja nieudana: dysk pełny")));
  EXPECT_EQ(installs.load(), 1);
  // fail_update started a new host, which took the grace file in.
  ASSERT_TRUE(eventually([&] { return hosts.count() == 2 && host_in_slot(); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir / "update-grace.json"); }));
  auto emitted = shell.get(&FakeShell::emitted);
  // rfind with position 0 matches only at the start of the string. serialize writes the tag first,
  // so a prefix that ends after the phase finds the record whatever its version is.
  auto count = [&](const std::string& prefix) {
    return std::count_if(emitted.begin(), emitted.end(), [&](auto& e) { return e.rfind(prefix, 0) == 0; });
  };
  // One event for each second of the countdown, from the 30 rounds above.
  EXPECT_EQ(count(R"(update-state {"phase":"countdown")"), 30);
  EXPECT_EQ(count(R"(update-state {"phase":"installing")"), 1);
  EXPECT_EQ(count(R"(update-state {"phase":"failed")"), 1);
  EXPECT_EQ(count(R"(update-status {"state":"check_failed"})"), 1);
  // The watchdog ended with the attempt: no third host, at its 60 s either.
  ASSERT_TRUE(eventually([&] { return upd::watchdogs_pending() == watchdogs_before; })) << "the watchdog has ended";
  EXPECT_EQ(job_clock.sleepers(), 0u);
  job_clock.advance(60s);
  EXPECT_EQ(hosts.count(), 2u);
}

}  // namespace
