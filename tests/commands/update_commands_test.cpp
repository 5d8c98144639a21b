// The update and About rows through the dispatch, over a recording
// application and scripted update jobs; the release notes against the
// loopback update server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "async/async.hpp"
#include "commands/commands.hpp"
#include "commands/fakes.hpp"
#include "signal_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/cells.hpp"
#include "updater/cycle.hpp"
#include "updater/recording_app.hpp"
#include "updater/update_server.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
namespace upd = farlin_remote_lib::updater;
namespace async = tqv_core::async;
using cmd::Outcome;
using namespace std::chrono_literals;

// A dispatcher whose application has the recording updater side.
struct Rig {
  // Members are destroyed in reverse order, so the directory goes last, after the runtime, the
  // application and the dispatcher that work on its path.
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  async::Runtime runtime{async::Runtime::Options{2, 2}};
  tqv_test::LabelShell shell;
  farlin_remote_lib::App app{.runtime = runtime, .shell = shell};
  // Holds a plain pointer to the runtime and so must stay declared after it.
  std::shared_ptr<tqv_test::RecordingApp> updates = std::make_shared<tqv_test::RecordingApp>(dir.path(), "0.1.12", &runtime);
  std::optional<cmd::Dispatcher> dispatcher;

  // Guards answers: an outcome may be appended from another thread while the test thread waits or
  // reads.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Outcome>> answers;  // "command window", outcome; in answer order

  // The update notice is read through a free function that takes no application, so it outlives a
  // Rig; the reset comes first to keep one test's cells out of the next. The data directory is set
  // before AppState is built, and app is filled in before the dispatcher is built from it.
  explicit Rig(upd::JobFn job = {}) {
    upd::reset_cells_for_tests();
    env.set("TQV_DATA_DIR", dir.path().string());
    app.state = std::make_shared<farlin_remote_lib::AppState>(dir.path(), farlin_remote_lib::config::Config::defaults());
    app.updates = updates;
    app.update_job = std::move(job);
    dispatcher.emplace(app, cmd::Services{.secrets = std::make_shared<tqv_test::MemoryCredentialStore>()});
  }
  // The callbacks write to mutex, cv and answers, which are declared after the runtime and so die
  // before it. Shutting the runtime down here, before any member goes, keeps a late answer from
  // reaching dead members.
  ~Rig() { runtime.shutdown(); }

  // Hands the row to the dispatcher and files its outcome under name and window, whenever it
  // comes. ASSERT_TRUE ends this function alone: after a refused call the test goes on and sees a
  // missing answer.
  void call(const std::string& name, const std::string& args = "{}", const std::string& window = "main") {
    auto who = name + " " + window;
    ASSERT_TRUE(dispatcher->invoke_handler(cmd::Call{name, window, cmd::Payload::json(args), {}}, [this, who](Outcome o) {
      std::lock_guard lock(mutex);
      answers.emplace_back(who, std::move(o));
      cv.notify_all();
    }));
  }
  // n counts from the Rig's start, not from the last call: with two answers already in, a third
  // call is awaited with 3.
  bool wait_answers(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return answers.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index it while further answers arrive.
  std::vector<std::pair<std::string, Outcome>> got() {
    std::lock_guard lock(mutex);
    return answers;
  }
  // A wrapper row answers inside the dispatch.
  Outcome now(const std::string& name, const std::string& args = "{}") {
    // Does not wait: it fits rows that answer before invoke_handler returns. A row that answers
    // later fails the count and yields the error "no answer" in place of an older outcome.
    std::size_t before = got().size();
    call(name, args);
    auto all = got();
    EXPECT_EQ(all.size(), before + 1) << name;
    return all.size() > before ? all.back().second : std::unexpected(std::string("no answer"));
  }
  // Polls for up to 1000 times 5 ms, about five seconds, then reads the flag once more for the
  // result.
  bool wait_idle() {
    for (int i = 0; i < 1000 && upd::update_job_running(); ++i) std::this_thread::sleep_for(5ms);
    return !upd::update_job_running();
  }
};

TEST(UpdateRows, StatusIsTheJobsAndTheNoticeIsTheLastText) {
  // The job reports as the real one does: checking, then the outcome.
  upd::JobFn job = [](upd::AppHandle& a) -> boost::asio::awaitable<std::optional<std::string>> {
    upd::set_update_status(a, upd::UpdateStatus::checking());
    upd::set_update_status(a, upd::UpdateStatus::up_to_date(1'800'000'000));
    co_return std::nullopt;
  };
  Rig rig(std::move(job));
  EXPECT_EQ(rig.now("update_status"), cmd::Answer::json(R"({"state":"unknown"})"));

  EXPECT_EQ(upd::update_notice_for("30"), std::nullopt);
  EXPECT_EQ(rig.now("set_update_notice", R"({"text":"Aktualizacja za {s} s"})"), cmd::Answer::null());
  // The later text replaces the earlier one, and each {s} in it is filled: with "30" both places
  // change.
  EXPECT_EQ(rig.now("set_update_notice", R"({"text":"Update in {s} s, {s}!"})"), cmd::Answer::null());
  EXPECT_EQ(upd::update_notice_for("30"), "Update in 30 s, 30!");
  // The empty text is a notice too; a missing one changes nothing.
  EXPECT_EQ(rig.now("set_update_notice", R"({"text":""})"), cmd::Answer::null());
  auto bad = rig.now("set_update_notice", R"({"txt":"x"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("`text`"), std::string::npos) << bad.error();
  EXPECT_EQ(upd::update_notice_for("30"), "");

  // The five now() calls above left their answers in the list too, so the check's own answer is
  // the sixth.
  const std::size_t before = rig.got().size();
  rig.call("update_check_now");
  ASSERT_TRUE(rig.wait_answers(before + 1));
  EXPECT_EQ(rig.now("update_status"), cmd::Answer::json(R"({"state":"up_to_date","at":1800000000})"));
  // The answer itself says nothing of the outcome; the events did.
  auto events = rig.updates->events();
  // One event for each status the job set: checking first, then up_to_date.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, R"({"state":"up_to_date","at":1800000000})");
}

TEST(UpdateRows, CheckNowAnswersWhenItsCycleEndsAndAtOnceBesideARunningJob) {
  tqv_test::LogCapture logs;
  // The job captures these by reference. They stand before the Rig so that they outlive the
  // shutdown in its destructor.
  std::atomic<int> started{0};
  std::atomic<bool> fail{false};
  upd::JobFn job = [&](upd::AppHandle& a) -> boost::asio::awaitable<std::optional<std::string>> {
    ++started;
    // Thrown ahead of the pause, so the failing cycle ends without the 300 ms wait.
    if (fail) throw std::runtime_error("zepsute");
    auto pause = async::sleep_for(a.clock(), 300ms);
    co_await std::move(pause);
    co_return std::nullopt;
  };
  Rig rig(std::move(job));

  const auto t0 = std::chrono::steady_clock::now();
  rig.call("update_check_now");
  // The second check must find the job already running; sent too early, it could be the one that
  // starts the cycle.
  for (int i = 0; i < 1000 && started == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started, 1);
  // A check while that job runs (a viewer page's, say) starts nothing and
  // answers first.
  rig.call("update_check_now", "{}", "viewer-123456789-7");
  ASSERT_TRUE(rig.wait_answers(2));
  const auto t_all = std::chrono::steady_clock::now() - t0;
  auto answers = rig.got();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "update_check_now viewer-123456789-7");
  EXPECT_EQ(answers[1].first, "update_check_now main");
  EXPECT_EQ(answers[0].second, cmd::Answer::null());
  EXPECT_EQ(answers[1].second, cmd::Answer::null());
  EXPECT_EQ(started, 1);
  EXPECT_GE(t_all, 300ms) << "the first check answers after its cycle";
  // The next check has to start a cycle of its own. Beside a job that still counts as running it
  // would be answered at once and started would stay 1.
  ASSERT_TRUE(rig.wait_idle());

  // A cycle that throws: answered null, once, and the break logged.
  fail = true;
  rig.call("update_check_now");
  ASSERT_TRUE(rig.wait_answers(3));
  ASSERT_TRUE(rig.wait_idle());
  // Leaves time for a wrong second answer to arrive before the count of three is checked.
  std::this_thread::sleep_for(50ms);
  answers = rig.got();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].second, cmd::Answer::null());
  EXPECT_EQ(started, 2);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "aktualizacja: zadanie aktualizacji przerwane: wyjątek: zepsute"), 1u);
  EXPECT_EQ(logs.count("brak odpowiedzi"), 0u);
  EXPECT_EQ(logs.count("druga odpowiedź"), 0u);
}

TEST(UpdateRows, ReleaseNotesFromTheSecondEndpointOrTheLastFailure) {
  tqv_test::TempDir certs;
  tqv_test::make_test_certs(certs.path());
  tqv_test::UpdateServer server{certs.path() / "server.pem", certs.path() / "server.key"};
  server.command({{"cmd", "release"}, {"version", "0.1.13"}, {"notes", "Poprawki\n\"<b>\""}});
  Rig rig;
  // Port 1 on the loopback host is expected to have no listener, so this endpoint fails quickly
  // and the next one is tried.
  const std::string refused = "https://localhost:1/download/latest.json";
  rig.updates->settings.endpoints = {refused, server.url("/remote/download/latest.json")};
  // The server's certificate comes from the test's own authority, which the client has to be told
  // about.
  rig.updates->settings.extra_ca = certs.path() / "ca.pem";
  // Both limits lie well below the 20 s the test waits, so a hanging endpoint shows up as an
  // answer with an error, not as a missing one.
  rig.updates->settings.limits.connect = 2s;
  rig.updates->settings.limits.manifest_total = 3s;
  rig.call("release_notes");
  ASSERT_TRUE(rig.wait_answers(1, 20s));
  EXPECT_EQ(rig.got()[0].second, cmd::Answer::json(R"({"version":"0.1.13","notes":"Poprawki\n\"<b>\""})"));

  // Both fail: the second's text (the JSON reader's on its error page), not
  // the refused connection's.
  tqv_test::Json page{{"kind", "raw"}, {"status", 404}, {"type", "text/html"}, {"body_b64", "PGh0bWwvPg=="}};
  server.command({{"cmd", "faults"}, {"faults", {{"manifest2", page}}}});
  rig.call("release_notes");
  ASSERT_TRUE(rig.wait_answers(2, 20s));
  auto failed = rig.got()[1].second;
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("at line 1 column"), std::string::npos) << failed.error();
}

}  // namespace
