// The update job's second half on the manual clock with a stub installer:
// countdown and notice, the hand-over limit, the installation limit, the
// outcome table, the watchdog and the one-host-start rule.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <regex>

#include "async/async.hpp"
#include "recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/cells.hpp"
#include "updater/failed_restart.hpp"
#include "updater/install_job.hpp"
#include "updater/outcome.hpp"

#include <nlohmann/json.hpp>

namespace upd = farlin_remote_lib::updater;
namespace async = tqv_core::async;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;

// A watchdog an earlier test left asleep on its own clock still counts.
std::size_t g_watchdogs_before = 0;

// The stubs capture `this`, and members are destroyed in reverse order: the promise, the latch and
// the app go before the runtime whose threads run the stubs. TearDown therefore has to end a
// blocked installation and a hanging hand-over while all members still exist.
class InstallJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the test starts anything, since watchdogs_done() compares the later count with
    // this one by equality and not with zero.
    g_watchdogs_before = upd::watchdogs_pending();
    upd::reset_cells_for_tests();
    env.set("TQV_DATA_DIR", dir.path().string());
  }
  void TearDown() override {
    // Let a blocked stub end before the runtime goes.
    release_install();
    // Real-time poll of at most 1000 x 5 ms, about 5 s, because the stub returns on a runtime
    // thread and not by the manual clock.
    for (int i = 0; i < 1000 && upd::install_running(); ++i) std::this_thread::sleep_for(5ms);
    let_prepare_go();
  }

  // Update-log messages without their time and version.
  std::vector<std::string> log() {
    // A missing log file and a log without complete lines both give an empty list, so a test that
    // expects no lines need not care whether the file was created.
    std::vector<std::string> out;
    auto p = dir / "logs" / "update.log";
    if (!std::filesystem::exists(p)) return out;
    auto text = tqv_test::read_file(p);
    // Strips the leading number and the version: "1700 v0.1.12 instaluję" becomes "instaluję". A
    // line of any other shape is left out, so it shows up as a missing entry in the comparison.
    static const std::regex re(R"(^\d+ v\S+ (.*)$)");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::smatch m;
      std::string line = text.substr(start, nl - start);
      if (std::regex_match(line, m, re)) out.push_back(m[1]);
    }
    return out;
  }
  // "phase[:s]" of every update-state, and "status:STATE" of every status.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : app->events()) {
      // Both kinds of event carry JSON. A countdown event with s = 30 becomes "countdown:30",
      // while a phase without "s", such as "installing", stays bare.
      auto j = Json::parse(e.payload);
      if (e.name == "update-state")
        out.push_back(j["phase"].get<std::string>() + (j.contains("s") ? ":" + std::to_string(j["s"].get<int>()) : ""));
      else
        out.push_back("status:" + j["state"].get<std::string>());
    }
    return out;
  }

  // The three bytes are no real program, which is enough here because the installer stubs ignore
  // the package. The job is handed `*app`, not the shared pointer, so the fixture keeps its own
  // copy until finish() has returned.
  async::JoinHandle<std::optional<std::string>> start() {
    upd::Release r;
    r.version = "0.1.13";
    upd::VerifiedPackage p;
    p.bytes = {1, 2, 3};
    return async::spawn(runtime.executor(), upd::install_and_restart(*app, std::move(r), std::move(p)), "job");
  }
  // Advances the clock by `d` once the earliest wake-up is at now + d.
  void step(async::Clock::duration d) {
    // The job sleeps and wakes on runtime threads. Advancing before it has gone to sleep would
    // make its pause count from the later time, and the step would wake nobody. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(clock.wait_for_deadline(clock.now() + d)) << "no sleeper due in " << d.count();
    clock.advance(d);
  }
  // An empty optional means the job succeeded, so a job that ended without any value is mapped to
  // "<no result>" and cannot pass for a success. EXPECT is used because ASSERT cannot return from
  // a function with a result.
  std::optional<std::string> finish(async::JoinHandle<std::optional<std::string>>& job) {
    EXPECT_TRUE(job.wait_for(10s));
    auto& r = job.result();
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::optional<std::string>("<no result>");
  }
  // The stub reports its entry through the latch, blocks its thread, and asks the gate only after
  // release, so a job that gave up meanwhile makes begin_commit() fail. The latch starts at 1, so
  // the stub may be entered once per test.
  void block_install() {
    app->install.on_install = [this](const upd::VerifiedPackage&, upd::CommitGate& gate) -> std::expected<void, std::string> {
      installs_started.count_down();
      release_future.wait();
      if (!gate.begin_commit()) return std::unexpected(std::string("instalacja porzucona"));
      return {};
    };
  }
  void release_install() {
    // Both a test and TearDown may call this. The exchange lets only the first caller set the
    // promise, as a second set_value() would throw.
    if (!released.exchange(true)) release_promise.set_value();
  }
  // A hand-over that never answers by itself: it waits, off the job's
  // clock, until the test lets it go (TearDown at the latest), so that it
  // does not outlive the test. `seen` gets the flag it is handed.
  void hang_prepare(std::shared_ptr<std::atomic<bool>>* seen = nullptr) {
    // An earlier hand-over must end first, because let_go and prepare_ended are replaced below and
    // its end could no longer be awaited.
    let_prepare_go();
    auto [tx, rx] = async::make_watch(false);
    let_go.emplace(std::move(tx));
    prepare_ended = std::make_shared<std::atomic<bool>>(false);
    // Holds the caller's `seen` pointer until the job calls prepare, so the variable behind it has
    // to live at least that long.
    app->prepare = [seen, rx, ended = prepare_ended](std::shared_ptr<std::atomic<bool>> abandoned) {
      if (seen) *seen = abandoned;
      return hang_until(rx, ended);
    };
  }
  // Does nothing when no hand-over hangs, so it can be called after every row and again in
  // TearDown. Otherwise the flag is set only by hang_until(), which means prepare must have been
  // called by then.
  void let_prepare_go() {
    if (!let_go) return;
    // Destroying the sender is the signal: no value is sent, and the receiver's changed() returns
    // because the other side is gone.
    let_go.reset();
    for (int i = 0; i < 1000 && !*prepare_ended; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*prepare_ended) << "the hand-over ended once let go";
  }
  // Static, with its arguments by value, so that they live in the coroutine's own frame. It then
  // depends neither on the lambda that created it nor on the fixture while it is suspended.
  static boost::asio::awaitable<void> hang_until(async::WatchReceiver<bool> let_go,
                                                 std::shared_ptr<std::atomic<bool>> ended) {
    co_await let_go.changed();
    ended->store(true);
  }

  tqv_test::ScopedEnv env;
  tqv_test::TempDir dir;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  async::ManualClock clock;
  // Declared after the runtime and the clock because it is given their addresses, and so it is
  // also destroyed before them.
  std::shared_ptr<tqv_test::RecordingApp> app =
      std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12", &runtime, &clock);
  std::promise<void> release_promise;
  // Initialised from release_promise, so it must stay declared below it.
  std::shared_future<void> release_future = release_promise.get_future().share();
  std::atomic<bool> released{false};
  std::latch installs_started{1};
  // Holds a value exactly while a hand-over set up by hang_prepare() has not been let go.
  std::optional<async::WatchSender<bool>> let_go;
  std::shared_ptr<std::atomic<bool>> prepare_ended;
};

// Real time, bounded: the watchdog runs on the runtime's threads.
bool eventually(const std::function<bool()>& done) {
  // Up to 2000 x 5 ms, about 10 s, and then one last check, so a condition that became true during
  // the final sleep still counts.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}
bool watchdogs_done() {
  return eventually([] { return upd::watchdogs_pending() == g_watchdogs_before; });
}

// Thirty entries from "countdown:30" to "countdown:1"; there is no event for 0.
std::vector<std::string> countdown() {
  std::vector<std::string> out;
  for (int s = 30; s >= 1; --s) out.push_back("countdown:" + std::to_string(s));
  return out;
}
template <typename... V>
std::vector<std::string> cat(V... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}
using Lines = std::vector<std::string>;

TEST_F(InstallJob, OutcomeTable) {
  struct Row {
    const char* name;
    std::size_t sessions;
    std::optional<std::string> notice;
    // Stands for the installation itself: it succeeds, returns an error or throws, and the job
    // words the last two differently ("nieudana" and "przerwana").
    std::function<std::expected<void, std::string>()> install;
    std::optional<std::string> restart_failure;
    bool prepare_hangs = false;
    // expected
    Lines chats, events, log;
    std::optional<std::string> result;
    int host_starts;
  };
  auto ok = [] { return std::expected<void, std::string>(); };
  // An empty result means success. The notice rows show that each {s} is filled with 30, so "{s}s:
  // za {s} s" is sent as "30s: za 30 s", and the first row shows that a stored notice is not sent
  // when there are no sessions.
  const std::vector<Row> rows = {
      {"no sessions: no notice, no countdown; installed and restarted", 0, "Za {s} s aktualizacja", ok, {}, false,
       {}, {"installing"}, {"sesje 0, przygotowanie", "instaluję", "zainstalowano 0.1.13, restart"}, {}, 0},
      {"sessions without a notice: 30 countdown events, no chat", 2, {}, ok, {}, false,
       {}, cat(countdown(), Lines{"installing"}), {"sesje 2, przygotowanie", "instaluję", "zainstalowano 0.1.13, restart"}, {}, 0},
      {"a notice with two placeholders", 1, "{s}s: za {s} s", ok, {}, false,
       {"30s: za 30 s"}, cat(countdown(), Lines{"installing"}), {"sesje 1, przygotowanie", "instaluję", "zainstalowano 0.1.13, restart"}, {}, 0},
      {"a notice without a placeholder goes unchanged", 1, "aktualizacja", ok, {}, false,
       {"aktualizacja"}, cat(countdown(), Lines{"installing"}), {"sesje 1, przygotowanie", "instaluję", "zainstalowano 0.1.13, restart"}, {}, 0},
      {"hand-over never ends: 15 s, then installed anyway", 0, {}, ok, {}, true,
       {}, {"installing"},
       {"sesje 0, przygotowanie", "przygotowanie trwało ponad 15 s - instaluję mimo to", "instaluję", "zainstalowano 0.1.13, restart"}, {}, 0},
      {"install error", 0, {}, [] { return std::expected<void, std::string>(std::unexpected(std::string("dysk pełny"))); }, {}, false,
       {}, {"installing", "failed", "status:check_failed"}, {"sesje 0, przygotowanie", "instaluję", "instalacja nieudana: dysk pełny"},
       "instalacja nieudana: dysk pełny", 1},
      {"install throws", 0, {}, []() -> std::expected<void, std::string> { throw std::runtime_error("zepsute"); }, {}, false,
       {}, {"installing", "failed", "status:check_failed"}, {"sesje 0, przygotowanie", "instaluję", "instalacja przerwana: zepsute"},
       "instalacja przerwana: zepsute", 1},
      {"exec returns: no restart, the old program back, the host comes back", 0, {}, ok, "execv: brak pliku", false,
       {}, {"installing", "failed", "status:check_failed"},
       {"sesje 0, przygotowanie", "instaluję", "zainstalowano 0.1.13, restart",
        "restart nieudany: execv: brak pliku; przywrócono poprzedni program"},
       "restart nieudany: execv: brak pliku; przywrócono poprzedni program", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share the process-wide cells and the folder. Without this reset the notice stored by
    // the first row would reach the second, which has sessions but expects no chat.
    upd::reset_cells_for_tests();
    std::filesystem::remove_all(dir / "logs");
    app = std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12", &runtime, &clock);
    app->active_sessions = row.sessions;
    app->restart_failure = row.restart_failure;
    if (row.notice) upd::store_update_notice(*row.notice);
    auto install = row.install;
    app->install.on_install = [install](const upd::VerifiedPackage&, upd::CommitGate& gate) {
      auto r = install();
      // The gate is asked only after a success, as a real installer would before its rename. An
      // error passes through unchanged, and an exception leaves the stub before the gate is
      // touched.
      if (r && !gate.begin_commit()) return std::expected<void, std::string>(std::unexpected(std::string("porzucona")));
      return r;
    };
    std::shared_ptr<std::atomic<bool>> seen_abandoned;
    if (row.prepare_hangs) hang_prepare(&seen_abandoned);
    auto job = start();
    if (row.sessions > 0)
      for (int s = 0; s < 30; ++s) step(1s);
    if (row.prepare_hangs) {
      ASSERT_TRUE(clock.wait_for_sleepers(2));  // watchdog, limit
      step(15s);
    }
    EXPECT_EQ(finish(job), row.result);
    EXPECT_EQ(app->chats(), row.chats);
    EXPECT_EQ(events(), row.events);
    EXPECT_EQ(log(), row.log);
    EXPECT_EQ(app->preparations.load(), 1);
    // A restart is tried after every successful installation, including the one whose restart then
    // fails. An installation error never gets that far.
    EXPECT_EQ(app->restarts.load(), (!row.result || row.restart_failure) ? 1 : 0);
    if (row.prepare_hangs) {
      ASSERT_TRUE(seen_abandoned);
      EXPECT_TRUE(seen_abandoned->load()) << "the hand-over is told it was given up";
    }
    EXPECT_EQ(app->install.put_backs.load(), row.restart_failure ? 1 : 0);
    EXPECT_EQ(upd::failed_restart_version(dir.path()),
              row.restart_failure ? std::optional<std::string>("0.1.13") : std::nullopt);
    // The record lies in the folder all rows share, so it must not carry over into a later row.
    std::filesystem::remove(upd::failed_restart_path(dir.path()));
    // The watchdog ended with the attempt, and nothing is left on the
    // clock to start a host at its 60 s.
    ASSERT_TRUE(watchdogs_done());
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(60s);
    EXPECT_EQ(app->host_starts.load(), row.host_starts);
    EXPECT_EQ(log().size(), row.log.size());
    let_prepare_go();
  }
}

TEST_F(InstallJob, PastFortyFiveSecondsNothingIsRenamedAndALaterJobIsRefused) {
  block_install();
  auto job = start();
  installs_started.wait();
  // The watchdog's 60 s end later, so the earliest wake-up is the installation limit, 45 s after
  // the stub was entered.
  step(45s);
  EXPECT_EQ(finish(job), "instalacja trwała ponad 45 s - przerwana");
  EXPECT_EQ(app->host_starts.load(), 1);
  EXPECT_TRUE(upd::install_running());

  // The closure still runs: a second job ends at once, before any hand-over.
  auto second = start();
  EXPECT_EQ(finish(second), "poprzednia instalacja jeszcze trwa");
  EXPECT_EQ(app->preparations.load(), 1);
  EXPECT_EQ(app->host_starts.load(), 1);
  // The refused job adds a single line and no "sesje" line, which shows that it stopped before its
  // preparation. Its result is the bare reason, while the log line carries the "instalacja
  // nieudana: " prefix.
  EXPECT_EQ(log(), (Lines{"sesje 0, przygotowanie", "instaluję", "instalacja trwała ponad 45 s - przerwana",
                          "instalacja nieudana: poprzednia instalacja jeszcze trwa"}));

  // Once it ends it renames nothing and frees the way.
  release_install();
  // The released stub finds the gate abandoned and returns an error, so the running flag clears
  // without a restart.
  for (int i = 0; i < 1000 && upd::install_running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(upd::install_running());
  EXPECT_EQ(app->restarts.load(), 0);
}

TEST_F(InstallJob, BothLimitsRunOutTogetherAndTheHostStartsOnce) {
  block_install();
  hang_prepare();
  auto job = start();
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // watchdog, limit
  step(15s);
  // The 45 s start only with the installation, so the clock must not move before it is entered. 15
  // s + 45 s then meets the watchdog's 60 s exactly.
  installs_started.wait();
  // The watchdog's 60 s and the installation's 45 s fall on one instant.
  step(45s);
  EXPECT_EQ(finish(job), "instalacja trwała ponad 45 s - przerwana");
  // Waits for the watchdog to end before counting, since a second host start from it could
  // otherwise come after the check.
  ASSERT_TRUE(watchdogs_done());
  EXPECT_EQ(app->host_starts.load(), 1);
}

TEST_F(InstallJob, WatchdogTable) {
  struct Row {
    const char* name;
    std::optional<async::Clock::duration> finish_after;  // none: never
    bool line;
    bool finished_first = false;  // before the watchdog started
  };
  const std::vector<Row> rows = {
      {"finished before it started", 0s, false, true},
      {"finished in time", 0s, false},
      {"finished after 59 s", 59s, false},
      {"never finished", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir / "logs");
    app = std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12", &runtime, &clock);
    const auto base = app.use_count();
    auto attempt = std::make_shared<upd::InstallAttempt>();
    if (row.finished_first) attempt->finish();
    auto dog = async::spawn(runtime.executor(), upd::install_watchdog(app, *app, attempt), "dog");
    // An attempt finished beforehand may never put the watchdog to sleep, so waiting for a sleeper
    // makes sense only in the other rows.
    if (!row.finished_first) ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (row.finish_after) {
      clock.advance(*row.finish_after);
      attempt->finish();
      // It ends with the attempt, letting go of the application, and leaves
      // nothing on the clock.
      ASSERT_TRUE(dog.wait_for(10s));
      EXPECT_EQ(clock.sleepers(), 0u);
      EXPECT_EQ(app.use_count(), base);
      // Moves on to the 60 s mark in total: after a finish at 59 s only 1 s is left. The host must
      // still not have been started by then.
      clock.advance(60s - *row.finish_after);
    } else {
      clock.advance(60s);
    }
    ASSERT_TRUE(dog.wait_for(10s));
    EXPECT_EQ(app->host_starts.load(), row.line ? 1 : 0);
    EXPECT_EQ(log(), row.line ? Lines{"watchdog: instalacja nie skończyła się w 60 s - host wraca online"} : Lines{});
    // The job's failure path after the watchdog brought the host back.
    upd::fail_update(*app, "0.1.13", "instalacja nieudana: x", &attempt->host_back);
    EXPECT_EQ(app->host_starts.load(), 1);
  }
}

}  // namespace
