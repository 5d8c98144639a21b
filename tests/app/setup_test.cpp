// The setup step and the updater's wiring into the shell: start lines and
// last_version, the update loop's first cycle, announcements from the
// signalling server, and the handle the updater gets of the application.
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "app/event_bridge.hpp"
#include "app/shell_text.hpp"
#include "app/updater_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/cycle.hpp"
#include "updater/installer.hpp"

using namespace farlin_remote_lib;
using tqv_core::host::HostCommand;
using tqv_core::host::HostEvent;
namespace async = tqv_core::async;

namespace {

// Records what the shell is asked to do, so tests can look at it afterwards. Posted jobs run under
// m, which lets wait_emit read emitted while other threads post. The overrides other than post
// take no lock.
class FakeShell final : public Shell {
 public:
  // Runs the job at once on the calling thread, so its effects are in place when this returns. The
  // lock is held throughout, which keeps jobs from two threads apart; as the mutex is not
  // recursive, a job must not call post or wait_emit itself.
  bool post(std::function<void()> job) override {
    std::lock_guard lock(m);
    job();
    cv.notify_all();
    return true;
  }
  void open_accept_window(const std::string&, bool) override {}
  std::expected<void, std::string> open_viewer_window(const shell::ViewerRequest&) override { return {}; }
  // Name and JSON are joined by one blank, so wait_emit can match both with one prefix. Nothing is
  // locked here: calls from other threads have to come through post.
  void emit_all(const std::string& name, const std::string& json) override { emitted.push_back(name + " " + json); }
  void set_main_title(const std::string& t) override { title = t; }
  void hide_main() override { hidden = true; }
  std::vector<std::string> window_labels() override { return labels; }
  void close_window(const std::string& label) override { closed.push_back(label); }

  // Waits (at most 5 s) until an emitted event starts with the text.
  bool wait_emit(const std::string& prefix) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto& e : emitted)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> emitted, closed;
  std::vector<std::string> labels{"main"};
  std::string title;
  bool hidden = false;
};

struct NoRestore final : tqv_core::startup::StartupRestore {
  void restore_display_modes_at_start() override {}
  void restore_wallpaper(const std::filesystem::path&) override {}
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The update log's lines without their leading time stamp.
std::vector<std::string> log_lines(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir / "logs" / "update.log"));
  for (std::string line; std::getline(in, line);) {
    auto blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789"), blank) << line;
    // For example, "17 v0.1.12 start 0.1.12" yields "v0.1.12 start 0.1.12". A line with no blank
    // is reported above but kept whole, since npos + 1 wraps to 0.
    out.push_back(line.substr(blank + 1));
  }
  return out;
}

// Counts the jobs the update cycles run.
struct Jobs {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;

  // The closure keeps a pointer to this object, so an update loop using it has to end before the
  // Jobs does; TearDown sees to that for the fixture's app.
  updater::JobFn fn() {
    return [this](updater::AppHandle&) -> boost::asio::awaitable<std::optional<std::string>> {
      {
        std::lock_guard lock(m);
        ++started;
      }
      cv.notify_all();
      co_return std::nullopt;
    };
  }
  bool wait_started(int n) {
    // started is never reset, so n is the total since the object was made: after wait_started(1),
    // a second cycle is awaited with 2.
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= n; });
  }
};

// Builds an App whose host, autostart, start-up restore and update job are replaced, leaving each
// test to call setup_app itself. Member order matters: app is made from runtime and shell, so both
// come first and are destroyed after it.
struct Setup : ::testing::Test {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  async::Runtime runtime{async::Runtime::Options{2, 2}};
  FakeShell shell;
  App app{runtime, shell};
  Jobs jobs;
  std::vector<async::QueueSender<HostEvent>> hosts;
  std::mutex hosts_m;

  void SetUp() override {
    env.set("TQV_DATA_DIR", dir.path().string());
    for (auto* name : {"TQV_DEMO_CONNECT", "TQV_DEMO_ACCEPT_ALL", "TQV_DEMO_END_AFTER", "TQV_UPDATE_EVERY"})
      env.unset(name);
    app.args = {"farlin-remote"};
    app.startup_restore = [] { return std::make_unique<NoRestore>(); };
    app.autostart = [](bool) {};
    app.host.resolve = [](std::string_view url) { return std::string(url); };
    // Starts no host. The event sender is kept in hosts, while the command receiver goes away when
    // this returns, so commands sent through the handle are read by nobody. The lock covers calls
    // from threads other than the test's.
    app.host.spawn = [this](tqv_core::host::HostConfig, async::QueueSender<HostEvent> events) {
      auto [tx, rx] = async::make_queue<HostCommand>();
      std::lock_guard lock(hosts_m);
      hosts.push_back(std::move(events));
      return tqv_core::host::HostHandle(std::move(tx));
    };
    app.update_job = jobs.fn();
  }
  void TearDown() override {
    {
      std::lock_guard lock(hosts_m);
      hosts.clear();
    }
    // As the program quits: the update loop ends before the runtime.
    app.update_loop.reset();
    runtime.shutdown();
  }
};

}  // namespace

// Each case is a start of its own, with a fresh data directory, runtime, shell and App. The stubs,
// the job counter and the hosts list come from the fixture, whose own app is not set up here.
TEST_F(Setup, StartLinesAndLastVersion) {
  struct Case {
    std::optional<std::string> last_version;  // none: no file
    bool background;
    std::string line;
  };
  // The update suffix appears when the file's text, trimmed, differs from the running version:
  // "0.1.12\n" adds nothing, "  0.1.10 \r\n" adds 0.1.10. The case without a file has to stay
  // first, since the core log is checked for cases[0] alone.
  const Case cases[] = {
      {std::nullopt, false, "v0.1.12 start 0.1.12"},
      {"0.1.12\n", false, "v0.1.12 start 0.1.12"},
      {"0.1.9", true, "v0.1.12 start 0.1.12 (w tle) - po aktualizacji z 0.1.9"},
      {"  0.1.10 \r\n", false, "v0.1.12 start 0.1.12 - po aktualizacji z 0.1.10"},
  };
  for (const auto& c : cases) {
    tqv_test::TempDir data;
    env.set("TQV_DATA_DIR", data.path().string());
    if (c.last_version) std::ofstream(data.path() / "last_version", std::ios::binary) << *c.last_version;
    async::Runtime rt{async::Runtime::Options{1, 1}};
    FakeShell sh;
    App a{rt, sh};
    a.args = {"farlin-remote"};
    if (c.background) a.args.push_back("--background");
    a.startup_restore = app.startup_restore;
    a.autostart = app.autostart;
    a.host = app.host;
    a.update_job = jobs.fn();
    ASSERT_TRUE(setup_app(a));
    auto lines = log_lines(data.path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line);
    if (&c == &cases[0]) {
      // The process's one core log starts here: its first line names the
      // application's version and this system, and it says once that the
      // picture is encoded in software.
      const std::string core_log = read_file(data.path() / "logs" / "tqv.log");
      const std::string first = core_log.substr(0, core_log.find('\n'));
      EXPECT_NE(first.find(" INFO  tqv_core::logfile: tqv-core 0.1.12 start (linux "), std::string::npos) << first;
      std::size_t software = 0;
      for (std::size_t at = 0; (at = core_log.find("kodowanie obrazu programowe", at)) != std::string::npos; ++at) ++software;
      EXPECT_EQ(software, 1u) << core_log;
    }
    // Expected in every case, without a line end, whatever the file held before the start.
    EXPECT_EQ(read_file(data.path() / "last_version"), "0.1.12");
    EXPECT_EQ(sh.title, "Tovana (TEST)");
    EXPECT_EQ(sh.hidden, c.background);
    {
      std::lock_guard lock(hosts_m);
      hosts.clear();
    }
    // TearDown only reaches the fixture's app, so each case ends its own loop and then its
    // runtime, in the same order.
    a.update_loop.reset();
    rt.shutdown();
  }
}

TEST_F(Setup, UpdateLoopRunsItsFirstCycleAtOnce) {
  ASSERT_TRUE(setup_app(app));
  ASSERT_NE(app.updates, nullptr);
  EXPECT_TRUE(jobs.wait_started(1));
  EXPECT_EQ(app.updates->version(), "0.1.12");
  EXPECT_EQ(app.updates->data_dir(), dir.path());
  // The loop ends with its owner and lets the handle go: nothing of the
  // updater is left behind for the runtime's shutdown.
  ASSERT_TRUE(app.update_loop && app.update_loop->stop());
  // The one reference left is app.updates itself; a cycle still holding the handle would raise the
  // count.
  EXPECT_EQ(app.updates.use_count(), 1);
}

TEST_F(Setup, AnnouncementRunsOneCycle) {
  ASSERT_TRUE(setup_app(app));
  // The count goes up when a job begins, not when it ends, so the loop that follows lets the first
  // cycle finish before the announcement arrives.
  ASSERT_TRUE(jobs.wait_started(1));  // the loop's first
  while (updater::update_job_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host_event_bridge(app, convert_host_event(HostEvent{HostEvent::UpdateAvailable{"0.2.0"}}));
  EXPECT_TRUE(jobs.wait_started(2));
  // The announcement is also passed on to the windows. The prefix stops before the version, so
  // only the event's name and type are checked.
  EXPECT_TRUE(shell.wait_emit("host-event {\"type\":\"update_available\""));
}

TEST(UpdaterApp, ReachesShellStateAndRuntime) {
  tqv_test::TempDir dir;
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  FakeShell shell;
  App app{runtime, shell};
  app.state = std::make_shared<AppState>(dir.path(), config::Config::defaults());
  // Only "a" is active, and among the labels set below only the viewer's adds to the count: 1 + 1
  // = 2. Neither the inactive "b" nor the accept-b window is counted.
  app.state->sessions.with([](auto& m) {
    m["a"].active = true;
    m["b"].active = false;
  });
  shell.labels = {"main", "viewer-123456789-1", "accept-b"};
  UpdaterApp handle(app, updater::UpdaterSettings{{"https://example.invalid/latest.json"}, "KEY", {}, {}});

  handle.emit_all("update-status", R"({"state":"checking"})");
  EXPECT_EQ(shell.emitted, std::vector<std::string>{R"(update-status {"state":"checking"})"});
  EXPECT_EQ(handle.window_labels(), shell.labels);
  EXPECT_EQ(handle.count_active_sessions(), 2u);  // one host session, one viewer window
  handle.close_window("accept-b");
  EXPECT_EQ(shell.closed, std::vector<std::string>{"accept-b"});
  EXPECT_EQ(handle.updater_settings().public_key, "KEY");
  EXPECT_EQ(handle.data_dir(), dir.path());
  // No program image recorded (no main): nothing can be replaced, and the
  // check says so before any download.
  updater::set_program_image_for_tests(std::nullopt);
  EXPECT_EQ(handle.install_step().check_target(), std::unexpected(std::string("ścieżka programu nieznana")));
  EXPECT_EQ(handle.restart(), std::optional<std::string>("ścieżka programu nieznana"));
  runtime.shutdown();
}

// As root the web engine needs its no-sandbox switch, in any of the places
// it reads it from; anyone else needs nothing.
TEST(RootStart, WithoutTheEnginesSwitchTheStartIsRefused) {
  struct Case {
    unsigned euid;
    std::vector<std::string> args;
    const char* flags;
    const char* disable;
    bool refused;
  };
  // The switch must stand as a word of its own: --no-sandboxes does not count, while two blanks
  // before --no-sandbox do no harm. A disable value of "1" also lets root start, but "0" does not.
  const Case cases[] = {
      {1000, {"farlin-remote"}, nullptr, nullptr, false},
      {0, {"farlin-remote"}, nullptr, nullptr, true},
      {0, {"farlin-remote"}, "--disable-gpu", nullptr, true},
      {0, {"farlin-remote"}, "--no-sandboxes", nullptr, true},
      {0, {"farlin-remote"}, "--disable-gpu  --no-sandbox", nullptr, false},
      {0, {"farlin-remote"}, "--no-sandbox", nullptr, false},
      {0, {"farlin-remote", "--background", "--no-sandbox"}, nullptr, nullptr, false},
      {0, {"--no-sandbox"}, nullptr, nullptr, true},  // the program's own path is no switch
      {0, {"farlin-remote"}, nullptr, "1", false},
      {0, {"farlin-remote"}, nullptr, "0", true},
  };
  for (const auto& c : cases) {
    auto refused = root_without_sandbox(c.euid, c.args, c.flags, c.disable);
    EXPECT_EQ(refused.has_value(), c.refused) << c.euid << " " << (c.flags ? c.flags : "-") << " " << c.args.size();
    if (refused) EXPECT_NE(refused->find("--no-sandbox"), std::string::npos) << *refused;
  }
}
