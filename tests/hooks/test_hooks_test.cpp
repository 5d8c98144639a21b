/*
 * Tests the demo switches, which are read from TQV_ environment variables, and the tasks that act
 * on them. Time comes from a ManualClock: a test spawns a task, waits until it sleeps, and then
 * advances the clock to exactly the moment it wants to see. FakeWindows records window openings,
 * and StateRig catches the commands meant for the host in a queue. ScopedEnv holds the variables a
 * test changes.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <mutex>
#include <thread>

#include "async/runtime.hpp"
#include "hooks/demo_hooks.hpp"
#include "hooks/env_u64.hpp"
#include "hooks/test_hooks.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace async = tqv_core::async;
namespace hooks = farlin_remote_lib::hooks;
using namespace std::chrono_literals;
using farlin_remote_lib::ViewerWindows;
using tqv_core::host::HostCommand;

// Accepts decimal digits with at most one leading plus; leading zeros are fine, while spaces, a
// minus sign and trailing characters make the whole value invalid.
TEST(TestHooks, EnvU64Values) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is the largest 64-bit value and the next number must be refused, not
  // wrapped to 0. Twenty nines have as many digits as that maximum, so counting digits would not
  // detect the overflow.
  const Case cases[] = {
      {"3", 3},
      {"+2", 2},
      {"007", 7},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"2x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++2", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1\xff", std::nullopt},
      {"\xc2\xb2", std::nullopt},  // a superscript two is no digit
      {std::nullopt, std::nullopt},
  };
  tqv_test::ScopedEnv env;
  for (const auto& c : cases) {
    env.set_or_unset("TQV_TEST_NUMBER", c.value);
    EXPECT_EQ(hooks::env_u64("TQV_TEST_NUMBER"), c.want) << c.value.value_or("<unset>");
  }
}

// TQV_DATA_DIR is the master condition: while it is unset each switch reads as off, however it is
// set itself. Its mere presence is enough, since the empty value set further down turns the
// switches on.
TEST(TestHooks, EverySwitchNeedsATestInstance) {
  tqv_test::ScopedEnv env;
  EXPECT_TRUE(hooks::built_in());
  env.set("TQV_DEMO_ACCEPT_ALL", "");
  env.set("TQV_DEMO_END_AFTER", "5");
  env.set("TQV_DEMO_CONNECT", "123456789:pass:word");
  env.unset("TQV_DATA_DIR");
  EXPECT_FALSE(hooks::demo_accept_all());
  EXPECT_EQ(hooks::demo_end_after(), std::nullopt);
  farlin_remote_lib::OnceFlag flag;
  EXPECT_EQ(farlin_remote_lib::claim_demo_end(flag), std::nullopt);
  EXPECT_EQ(hooks::demo_connect(), std::nullopt);

  env.set("TQV_DATA_DIR", "");
  auto connect = hooks::demo_connect();
  ASSERT_TRUE(connect);
  // The split is at the first colon, so a password may contain colons: "123456789:pass:word" gives
  // "pass:word".
  EXPECT_EQ(connect->target, "123456789");
  EXPECT_EQ(connect->password, "pass:word");
  // The variable was set to an empty string, so being set is what counts and not its value.
  EXPECT_TRUE(hooks::demo_accept_all());
  EXPECT_EQ(hooks::demo_end_after(), 5u);
  // A number with a unit is not read as 5; an invalid value leaves the switch off.
  env.set("TQV_DEMO_END_AFTER", "5s");
  EXPECT_EQ(hooks::demo_end_after(), std::nullopt);

  env.set("TQV_DEMO_CONNECT", "");
  // An empty value still yields a request, with an empty target and no password. Only an unset
  // variable or text that is not valid UTF-8 yields none.
  EXPECT_EQ(hooks::demo_connect()->target, "");
  EXPECT_EQ(hooks::demo_connect()->password, std::nullopt);
  env.set("TQV_DEMO_CONNECT", "abc\xff");
  EXPECT_EQ(hooks::demo_connect(), std::nullopt);
  env.unset("TQV_DEMO_CONNECT");
  EXPECT_EQ(hooks::demo_connect(), std::nullopt);
}

// Viewer windows of a test: every posted job runs at once, every opening is
// noted with the manual clock's time.
struct FakeWindows {
  explicit FakeWindows(async::ManualClock& c) : clock(c) {}
  async::ManualClock& clock;
  // Guards openings, which the task fills on a runtime thread while the test thread reads.
  std::mutex mutex;
  std::vector<std::pair<async::Clock::time_point, std::string>> openings;
  // When set, each opening fails with this text, but is still recorded first, so failed attempts
  // can be counted.
  std::optional<std::string> fail_with;
  // Read without the mutex, so a test changes it only while no task is running.
  bool loop_gone = false;

  // Both callbacks keep a pointer to this object, so it has to outlive the task that was given
  // them.
  ViewerWindows seam() {
    return {[this](std::function<void()> job) {
              if (loop_gone) return false;
              job();
              return true;
            },
            [this](const std::string& target,
                   const std::optional<std::string>& password) -> std::expected<void, std::string> {
              std::lock_guard lock(mutex);
              // Recorded as target, colon, password, with "-" for no password, as in
              // "office@fl:-".
              openings.emplace_back(clock.now(), target + ":" + password.value_or("-"));
              if (fail_with) return std::unexpected(*fail_with);
              return {};
            }};
  }
  // Returns a copy made under the lock, so the caller can inspect it while a task may still add
  // entries.
  std::vector<std::pair<async::Clock::time_point, std::string>> seen() {
    std::lock_guard lock(mutex);
    return openings;
  }
};

TEST(TestHooks, ConnectOpensTheWindowTimesAfterFourSeconds) {
  tqv_test::ScopedEnv env;
  env.set("TQV_DEMO_CONNECT_TIMES", "3");
  env.unset("TQV_DEMO_REOPEN_AFTER");
  async::Runtime rt({.threads = 2});
  async::ManualClock clock;
  FakeWindows windows(clock);
  const auto t0 = clock.now();
  auto h = async::spawn(rt.executor(), farlin_remote_lib::demo_connect_task(clock, windows.seam(), "123456789", "pw"),
                        "demo");
  // The task must have set its deadline before the clock moves. Advancing earlier would make it
  // count its four seconds from a later start.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 4s));
  // 3999 ms and then 1 ms make exactly four seconds, which pins the limit from both sides. The
  // waits on the handle run in real time: 20 ms to see that nothing finishes, 10 s as an upper
  // limit.
  clock.advance(3999ms);
  EXPECT_FALSE(h.wait_for(20ms));
  EXPECT_TRUE(windows.seen().empty());
  clock.advance(1ms);
  ASSERT_TRUE(h.wait_for(10s));
  const auto seen = windows.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [at, what] : seen) {
    // All three openings carry the same clock time, so there is no pause between them.
    EXPECT_EQ(at, t0 + 4s);
    EXPECT_EQ(what, "123456789:pw");
  }
}

// Zero first openings do not end the task: the reopening is counted from the four-second mark, 4 +
// 10 = 14 seconds after the start.
TEST(TestHooks, ConnectZeroTimesThenOneReopening) {
  tqv_test::ScopedEnv env;
  env.set("TQV_DEMO_CONNECT_TIMES", "0");
  env.set("TQV_DEMO_REOPEN_AFTER", "10");
  async::Runtime rt({.threads = 2});
  async::ManualClock clock;
  FakeWindows windows(clock);
  const auto t0 = clock.now();
  auto h = async::spawn(rt.executor(), farlin_remote_lib::demo_connect_task(clock, windows.seam(), "office@fl",
                                                                            std::nullopt),
                        "demo");
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 4s));
  clock.advance(4s);
  // The second deadline shows that the first stage is over, so an empty list here really means
  // that nothing was opened at four seconds.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 14s));
  EXPECT_TRUE(windows.seen().empty());
  clock.advance(10s);
  ASSERT_TRUE(h.wait_for(10s));
  const auto seen = windows.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, t0 + 14s);
  EXPECT_EQ(seen[0].second, "office@fl:-");
}

TEST(TestHooks, FailedOpeningIsWrittenToStandardError) {
  tqv_test::ScopedEnv env;
  // The plus sign is accepted as in env_u64, giving two attempts and therefore two lines of
  // output.
  env.set("TQV_DEMO_CONNECT_TIMES", "+2");
  env.unset("TQV_DEMO_REOPEN_AFTER");
  async::Runtime rt({.threads = 2});
  async::ManualClock clock;
  FakeWindows windows(clock);
  windows.fail_with = "okno nie powstało";
  char* buf = nullptr;
  std::size_t len = 0;
  // open_memstream makes the output readable as a string. Buffer and length are only dependable
  // after a flush or close, hence the fclose before the comparison, and the buffer has to be freed
  // by the test.
  std::FILE* err = ::open_memstream(&buf, &len);
  ASSERT_TRUE(err);
  auto h = async::spawn(rt.executor(),
                        farlin_remote_lib::demo_connect_task(clock, windows.seam(), "t", std::nullopt, err), "demo");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  ASSERT_TRUE(h.wait_for(10s));
  std::fclose(err);
  EXPECT_EQ(std::string(buf, len), "demo connect: okno nie powstało\ndemo connect: okno nie powstało\n");
  std::free(buf);
  EXPECT_EQ(windows.seen().size(), 2u);

  // With the event loop gone the jobs are dropped silently.
  windows.loop_gone = true;
  auto h2 = async::spawn(rt.executor(), farlin_remote_lib::demo_connect_task(clock, windows.seam(), "t", std::nullopt),
                         "demo");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  ASSERT_TRUE(h2.wait_for(10s));
  // Still 2: a refused job never reaches the opening callback.
  EXPECT_EQ(windows.seen().size(), 2u);
}

// An AppState on a temporary folder whose host handle leads into a queue held here, so tests can
// read the posted commands without a running host. Members are destroyed in reverse order, so the
// state goes before the folder it was given.
struct StateRig {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  std::unique_ptr<farlin_remote_lib::AppState> state;
  std::optional<async::QueueReceiver<HostCommand>> commands;
  StateRig() {
    env.set("TQV_DATA_DIR", dir.path().string());
    state = std::make_unique<farlin_remote_lib::AppState>(dir.path(), farlin_remote_lib::config::Config::defaults());
    // The sending end moves into the handle and the receiving end stays with the rig.
    auto [tx, rx] = async::make_queue<HostCommand>();
    state->host.set(tqv_core::host::HostHandle(std::move(tx)));
    commands.emplace(std::move(rx));
  }
  // Does not wait: an empty queue gives nullopt at once. Tests therefore let the posting task
  // finish before they expect a command.
  std::optional<HostCommand::Body> next() {
    auto c = commands->try_recv();
    if (!c) return std::nullopt;
    return std::move(c->body);
  }
};

// With a delay of 0 the task finishes although the clock is never advanced. With 5 it must be
// asleep and the queue empty before the clock moves.
TEST(TestHooks, EndAfterZeroEndsTheSessionAtOnce) {
  StateRig rig;
  tqv_test::LogCapture log;
  async::Runtime rt({.threads = 2});
  async::ManualClock clock;
  auto h = async::spawn(rt.executor(), farlin_remote_lib::demo_end_task(clock, *rig.state, "s-1", 0), "end");
  ASSERT_TRUE(h.wait_for(10s));
  auto posted = rig.next();
  ASSERT_TRUE(posted);
  EXPECT_EQ(std::get<HostCommand::End>(*posted).session, "s-1");
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "TEST: kończę sesję s-1 (TQV_DEMO_END_AFTER)"), 1u);

  // Later: only after the delay.
  auto later = async::spawn(rt.executor(), farlin_remote_lib::demo_end_task(clock, *rig.state, "s-2", 5), "end");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(rig.next());
  clock.advance(5s);
  ASSERT_TRUE(later.wait_for(10s));
  EXPECT_EQ(std::get<HostCommand::End>(*rig.next()).session, "s-2");
}

// Both threads are released together by the barrier, and 200 rounds give the two claims many
// chances to overlap. Each round needs a new flag, because a claimed one stays claimed.
TEST(TestHooks, TwoSimultaneousStartsClaimOneEnd) {
  tqv_test::ScopedEnv env;
  env.set("TQV_DATA_DIR", "");
  env.set("TQV_DEMO_END_AFTER", "5");
  for (int round = 0; round < 200; ++round) {
    farlin_remote_lib::OnceFlag flag;
    std::barrier start(2);
    std::optional<std::uint64_t> a, b;
    std::thread ta([&] {
      start.arrive_and_wait();
      a = farlin_remote_lib::claim_demo_end(flag);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = farlin_remote_lib::claim_demo_end(flag);
    });
    ta.join();
    tb.join();
    ASSERT_EQ(a.has_value() + b.has_value(), 1) << "round " << round;
    // The winner holds the configured 5 and the loser counts as 0, so the sum also shows that the
    // value arrived intact.
    EXPECT_EQ(a.value_or(0) + b.value_or(0), 5u);
    EXPECT_EQ(farlin_remote_lib::claim_demo_end(flag), std::nullopt);
  }
}

TEST(TestHooks, AcceptAllGrantsTheFixedPermissions) {
  StateRig rig;
  tqv_test::LogCapture log;
  farlin_remote_lib::SessionInfo waiting;
  waiting.session = "s-9";
  // The session is entered first because the permissions are expected in two places: in this table
  // and in the Accept command sent to the host.
  rig.state->sessions.with([&](auto& m) { m["s-9"] = waiting; });
  farlin_remote_lib::accept_all_request(*rig.state, "s-9");
  const farlin_remote_lib::Perm want{false, true, true, true, false, false, true, false};
  EXPECT_EQ(rig.state->sessions.copy().at("s-9").perm, want);
  auto accept = std::get<HostCommand::Accept>(*rig.next());
  EXPECT_EQ(accept.session, "s-9");
  EXPECT_EQ(accept.perm, want);
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "TEST: automatyczna zgoda na s-9 (TQV_DEMO_ACCEPT_ALL)"), 1u);

  // A file request is answered by its own id, so 12 has to come back unchanged together with the
  // session.
  farlin_remote_lib::accept_all_file_request(*rig.state, "s-9", 12);
  auto answer = std::get<HostCommand::AnswerFileRequest>(*rig.next());
  EXPECT_EQ(answer.session, "s-9");
  EXPECT_EQ(answer.id, 12u);
  EXPECT_TRUE(answer.allow);
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "TEST: automatyczna zgoda na kopiowanie 12 z tego komputera"), 1u);
}

}  // namespace
