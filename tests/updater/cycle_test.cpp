#include <gtest/gtest.h>

#include <atomic>

#include "async/async.hpp"
#include "recording_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/cells.hpp"
#include "updater/cycle.hpp"
#include "updater/job.hpp"

namespace upd = farlin_remote_lib::updater;
namespace async = tqv_core::async;
using namespace std::chrono_literals;

namespace {

// A job that waits until the test opens its gate, then ends as told.
struct GatedJobs {
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<async::OneShotSender<std::optional<std::string>>> gates;
  std::function<void()> at_start;

  upd::JobFn fn() {
    return [this](upd::AppHandle&) -> boost::asio::awaitable<std::optional<std::string>> {
      auto [tx, rx] = async::make_oneshot<std::optional<std::string>>();
      {
        std::lock_guard lock(mutex);
        gates.push_back(std::move(tx));
      }
      ++started;
      if (at_start) at_start();
      auto r = co_await rx.recv();
      if (r && *r && **r == "throw") throw std::runtime_error("zepsute");
      co_return r ? *r : std::nullopt;
    };
  }
  bool wait_started(int n) {
    for (int i = 0; i < 1000 && started < n; ++i) std::this_thread::sleep_for(5ms);
    return started >= n;
  }
  // Ends the n-th job (1-based) with the result.
  void open(int n, std::optional<std::string> result) {
    std::lock_guard lock(mutex);
    gates.at(static_cast<std::size_t>(n - 1)).send(std::move(result));
  }
};

class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    upd::reset_cells_for_tests();
    env.set("TQV_DATA_DIR", dir.path().string());
    env.set("TQV_UPDATE_EVERY", "60");
  }
  bool wait_not_running() {
    for (int i = 0; i < 1000 && upd::update_job_running(); ++i) std::this_thread::sleep_for(5ms);
    return !upd::update_job_running();
  }
  std::string update_log() {
    auto p = dir / "logs" / "update.log";
    return std::filesystem::exists(p) ? tqv_test::read_file(p) : "";
  }

  tqv_test::ScopedEnv env;
  tqv_test::TempDir dir;
  tqv_test::LogCapture logs;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  async::ManualClock clock;
  std::shared_ptr<tqv_test::RecordingApp> app =
      std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12", &runtime, &clock);
  GatedJobs jobs;
};

TEST_F(UpdateCycle, LoopChecksAtOnceThenAFullIntervalAfterEachCycleReturns) {
  upd::UpdateLoop loop(app, jobs.fn());
  ASSERT_TRUE(jobs.wait_started(1));
  EXPECT_EQ(clock.sleepers(), 0u);  // the first check has no pause before it
  clock.advance(500s);              // a long job delays the next cycle by its length
  jobs.open(1, std::nullopt);
  ASSERT_TRUE(clock.wait_for_deadline(clock.now() + 60s));
  EXPECT_FALSE(upd::update_job_running());
  clock.advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(jobs.started, 1);
  clock.advance(1s);
  ASSERT_TRUE(jobs.wait_started(2));

  // A failing job: one info record with the bare text, nothing in update.log.
  env.set("TQV_UPDATE_EVERY", "5");  // read afresh after every cycle
  jobs.open(2, "sprawdzenie: brak sieci");
  ASSERT_TRUE(clock.wait_for_deadline(clock.now() + 10s));
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "aktualizacja: sprawdzenie: brak sieci"), 1u);
  EXPECT_EQ(update_log(), "");

  // A throwing job: one update.log line, and the loop goes on.
  clock.advance(10s);
  ASSERT_TRUE(jobs.wait_started(3));
  jobs.open(3, "throw");
  ASSERT_TRUE(clock.wait_for_deadline(clock.now() + 10s));
  auto text = update_log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(" v0.1.12 zadanie aktualizacji przerwane: wyjątek: zepsute\n"), std::string::npos) << text;
  clock.advance(10s);
  ASSERT_TRUE(jobs.wait_started(4));
  jobs.open(4, std::nullopt);
  ASSERT_TRUE(clock.wait_for_deadline(clock.now() + 10s));

  // Its owner ends it in the pause: the wait on the clock and the handle
  // copy go with it, and no further cycle starts.
  EXPECT_TRUE(loop.stop());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(app.use_count(), 1);
  clock.advance(10s);
  EXPECT_EQ(jobs.started, 4);
}

// Stopped while a cycle runs, the loop lets that cycle finish and ends
// before the next one; stopped again, it has nothing left to wait for.
TEST_F(UpdateCycle, ALoopStoppedDuringACycleEndsWhenTheCycleReturns) {
  upd::UpdateLoop loop(app, jobs.fn());
  ASSERT_TRUE(jobs.wait_started(1));
  EXPECT_FALSE(loop.stop(50ms)) << "the job still runs";
  EXPECT_TRUE(upd::update_job_running());
  jobs.open(1, std::nullopt);
  EXPECT_TRUE(loop.stop());
  EXPECT_FALSE(upd::update_job_running());
  EXPECT_EQ(clock.sleepers(), 0u) << "no pause after the last cycle";
  EXPECT_EQ(app.use_count(), 1);
  EXPECT_EQ(jobs.started, 1);
}

TEST_F(UpdateCycle, TenAnnouncementsDuringAJobStartOneJob) {
  auto first = async::spawn(runtime.executor(), upd::server_update_task(app, jobs.fn()), "first");
  ASSERT_TRUE(jobs.wait_started(1));
  std::vector<async::JoinHandle<void>> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(upd::announce_update(app, "0.1.13", jobs.fn()));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));  // each returned at once
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "aktualizacja: serwer ogłosił 0.1.13"), 10u);
  EXPECT_EQ(jobs.started, 1);
  EXPECT_TRUE(upd::update_job_running());
  jobs.open(1, std::nullopt);
  ASSERT_TRUE(first.wait_for(5s));
  EXPECT_FALSE(upd::update_job_running());
  // The triggers were not queued: nothing started afterwards.
  EXPECT_EQ(jobs.started, 1);
  EXPECT_EQ(logs.count("aktualizacja: "), 10u);

  // The next trigger runs a new job.
  auto next = upd::announce_update(app, "0.1.14", jobs.fn());
  ASSERT_TRUE(jobs.wait_started(2));
  jobs.open(2, std::nullopt);
  ASSERT_TRUE(next.wait_for(5s));
}

TEST_F(UpdateCycle, TheHandleCopyIsGoneWhenTheCycleSeesTheResult) {
  auto base = app.use_count();
  long during_job = 0, when_cycle_logs = -1;
  jobs.at_start = [&] { during_job = app.use_count(); };
  // The cycle reads the version for its update.log line only after the
  // task has handed over the abnormal end.
  app->on_version = [&] { when_cycle_logs = app.use_count(); };
  auto cycle = async::spawn(runtime.executor(), upd::server_update_task(app, jobs.fn()), "cycle");
  ASSERT_TRUE(jobs.wait_started(1));
  jobs.open(1, "throw");
  ASSERT_TRUE(cycle.wait_for(5s));
  EXPECT_EQ(during_job, base + 2);        // the server task's and the job task's copies
  EXPECT_EQ(when_cycle_logs, base + 1);   // only the server task's copy is left
  EXPECT_EQ(app.use_count(), base);
}

TEST_F(UpdateCycle, AJobWhoseCycleWentAwayKeepsTheClaimUntilItEnds) {
  auto claim = upd::claim_update_job();
  ASSERT_TRUE(claim);
  EXPECT_FALSE(upd::claim_update_job());
  auto task = async::spawn(runtime.executor(), upd::update_job_task(app, claim, jobs.fn()), "job");
  ASSERT_TRUE(jobs.wait_started(1));
  claim.reset();  // the cycle is gone; its job still runs
  EXPECT_TRUE(upd::update_job_running());
  auto blocked = async::spawn(runtime.executor(), upd::server_update_task(app, jobs.fn()), "blocked");
  ASSERT_TRUE(blocked.wait_for(5s));
  EXPECT_EQ(jobs.started, 1);
  jobs.open(1, std::nullopt);
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(wait_not_running());
  auto next = async::spawn(runtime.executor(), upd::server_update_task(app, jobs.fn()), "next");
  ASSERT_TRUE(jobs.wait_started(2));
  jobs.open(2, std::nullopt);
  ASSERT_TRUE(next.wait_for(5s));
}

// Progress as the download's pieces arrive.
TEST_F(UpdateCycle, ProgressLinesAtEachNewTenthAndAnEventPerPiece) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
    std::vector<std::string> progress;  // the events' progress texts
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"0.05, 0.35, 1", {{5, 100}, {30, 100}, {65, 100}}, {"0.05", "0.35", "1.0"}, {"pobrano 30%", "pobrano 100%"}},
      {"one piece of known size", {{1000, 1000}}, {"1.0"}, {"pobrano 100%"}},
      {"no length", {{10, std::nullopt}, {10, std::nullopt}}, {"0.0", "0.0"}, {}},
      {"length 0", {{10, 0}}, {"0.0"}, {}},
      {"length given later", {{10, std::nullopt}, {10, 40}, {20, std::nullopt}}, {"0.0", "0.5", "1.0"},
       {"pobrano 50%", "pobrano 100%"}},
      {"more than announced", {{150, 100}}, {"1.0"}, {"pobrano 100%"}},
  };
  for (const auto& c : cases) {
    tqv_test::RecordingApp a(dir.path(), "0.1.12");
    logs.clear();
    upd::DownloadProgress p;
    for (auto [n, len] : c.pieces) upd::on_download_piece(a, "0.1.13", p, n, len);
    std::vector<std::string> got;
    for (auto& e : a.events()) {
      EXPECT_EQ(e.name, "update-state");
      auto at = e.payload.find("\"progress\":");
      got.push_back(e.payload.substr(at + 11, e.payload.size() - at - 12));
    }
    EXPECT_EQ(got, c.progress) << c.name;
    std::vector<std::string> lines;
    for (auto& r : logs.records()) lines.push_back(r.message.substr(std::string("aktualizacja: ").size()));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
