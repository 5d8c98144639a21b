// The table, the window check and the one-answer rule of the dispatch; the
// command bodies themselves are driven through the harness
// (commands.test.mjs) and bodies_test.cpp.
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "commands/acl.hpp"
#include "commands/fakes.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
using cmd::Outcome;

// Each row is checked in both directions: its name has to lead back to it, and its form has to
// match the body it carries. A new command changes the row count, one of the form counts and
// perhaps the set of lengths.
TEST(CommandTable, FiftyEightNamesFoundWholeAndExactly) {
  auto rows = cmd::command_rows();
  ASSERT_EQ(rows.size(), 58u);
  // Lengths of the names in use, from end (3) to take_viewer_password (20). A name of 18
  // characters fails here until 18 is added.
  const std::set<std::size_t> lengths{3, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20};
  std::map<cmd::Form, int> forms;
  for (const auto& row : rows) {
    // Addresses are compared, so the loop must bind by reference. A name listed twice fails too,
    // as a lookup can return only one of the two rows.
    EXPECT_EQ(cmd::find_command(row.name), &row) << row.name;
    EXPECT_TRUE(lengths.count(row.name.size())) << row.name;
    ++forms[row.form];
    // Together the two checks say that each row has exactly one body: task for Async, sync for
    // every other form.
    EXPECT_EQ(row.form == cmd::Form::Async, row.task != nullptr) << row.name;
    EXPECT_EQ(row.form != cmd::Form::Async, row.sync != nullptr) << row.name;
  }
  EXPECT_EQ(forms[cmd::Form::Inline], 15);
  EXPECT_EQ(forms[cmd::Form::Async], 9);
  // The wrapper commands and clipx_reveal that wait on D-Bus run on the
  // blocking pool, the three credential-store commands on their own threads.
  EXPECT_EQ(forms[cmd::Form::Keyring], 3);
  // 15 inline, 9 asynchronous and these 34 make up all 58 rows, so a row of some further form
  // would break the sums.
  EXPECT_EQ(forms[cmd::Form::Wrapper] + forms[cmd::Form::Blocking] + forms[cmd::Form::Keyring], 34);
  // Near misses in case, spaces, cut ends and extra characters. Several have the length of a real
  // name, such as take_viewer_passwor with 19, so a match on length alone is not enough.
  for (const char* name : {"End", "end ", "en", " end", "save_viewer_id", "get_config\n", "", "endx",
                           "clipx_recv_chunk_", "take_viewer_passwor", "take_viewer_passwordd"}) {
    EXPECT_EQ(cmd::find_command(name), nullptr) << name;
  }
}

TEST(CommandTable, WindowSets) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  };
  // main has to match whole, so mainx and Main get nothing. The other two kinds go by prefix with
  // the hyphen: accept- passes even with nothing after it, while accept and viewer do not.
  const Case cases[] = {
      {"main", "get_config", true},         {"main", "set_password", true},
      {"main", "open_viewer", true},        {"main", "clip_write", true},
      {"main", "accept", false},            {"main", "clip_read", false},
      {"main", "prepare_update", false},    {"main", "take_viewer_password", false},
      {"accept-s1", "accept", true},        {"accept-s1", "get_config", true},
      {"accept-s1", "answer_file_request", true}, {"accept-s1", "set_config", false},
      {"accept-s1", "secret_get", false},   {"accept-", "end", true},
      {"viewer-123456789-4711", "pake_respond", true}, {"viewer-1", "clipx_image_set", true},
      {"viewer-1", "set_password", false},  {"viewer-1", "get_config", false},
      {"viewer-1", "accept", false},        {"viewer-1", "prepare_update", false},
      {"settings", "get_config", false},    {"mainx", "get_config", false},
      {"Main", "get_config", false},        {"", "debug_log", false},
      {"viewer", "debug_log", false},       {"accept", "end", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::command_allowed(c.label, c.command), c.allowed) << c.label << " " << c.command;
  // Every command the windows may call is one of the table's.
  for (const char* label : {"main", "accept-x", "viewer-x"}) {
    std::size_t n = 0;
    for (const auto& row : cmd::command_rows()) n += cmd::command_allowed(label, row.name) ? 1 : 0;
    // The three counts add up to 66 for 58 commands because the sets overlap: get_config is open
    // to both main and accept- windows. Granting a command to one more kind of window changes its
    // number here.
    EXPECT_EQ(n, std::string_view(label) == "main" ? 24u : std::string_view(label) == "accept-x" ? 11u : 31u) << label;
  }
}

TEST(Responder, OneAnswerSecondDroppedUnansweredIsErrUnknown) {
  tqv_test::LogCapture logs;
  std::vector<Outcome> got;
  {
    // The inner scope ends the responder's life before the count is checked, so an extra answer
    // from its destructor would show up as well.
    cmd::Responder r("get_config", [&](Outcome o) { got.push_back(std::move(o)); });
    r.answer(cmd::Answer::json("1"));
    r.answer(cmd::Answer::json("2"));
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->body, "1");
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "polecenie get_config: druga odpowiedź pominięta"), 1u);

  got.clear();
  {
    cmd::Responder r("about_info", [&](Outcome o) { got.push_back(std::move(o)); });
    // Both objects die unanswered at the end of this scope, moved first and then r. Exactly one
    // answer may come out of the two destructors.
    cmd::Responder moved(std::move(r));  // the moved-from one answers nothing
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), "err.unknown");

  // A sink that throws (a window gone in the middle) takes nobody down.
  cmd::Responder r("x", [](Outcome) { throw std::runtime_error("gone"); });
  // The exception has to stay inside answer, and the call still counts as answered although the
  // sink failed.
  r.answer(cmd::Answer::null());
  EXPECT_TRUE(r.answered());
}

// A dispatcher over a real state in a temporary data folder.
struct Rig {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  tqv_core::async::Runtime runtime{tqv_core::async::Runtime::Options{2, 2}};
  tqv_test::LabelShell shell;
  // Declared after runtime and shell because it is initialized from them; members are built in the
  // order they are declared.
  farlin_remote_lib::App app{.runtime = runtime, .shell = shell};
  std::shared_ptr<tqv_test::MemoryCredentialStore> secrets = std::make_shared<tqv_test::MemoryCredentialStore>();
  // Optional because it can only be built in the constructor body, once the state and the services
  // exist.
  std::optional<cmd::Dispatcher> dispatcher;

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Outcome>> answers;  // label of the call, outcome

  Rig() {
    env.set("TQV_DATA_DIR", dir.path().string());
    app.state = std::make_shared<farlin_remote_lib::AppState>(dir.path(), farlin_remote_lib::config::Config::defaults());
    cmd::Services s;
    // The rig keeps its own handle to the same store, so a test can look at the items or make the
    // store throw after the dispatcher has taken the services.
    s.secrets = secrets;
    dispatcher.emplace(app, std::move(s));
  }
  // Runs before any member is destroyed, since sinks on the runtime's threads still use the mutex
  // and the answers.
  ~Rig() { runtime.shutdown(); }

  bool call(const std::string& name, const std::string& window, const std::string& args = "{}") {
    // The sink may run on another thread after this call has returned, so it holds its own copy of
    // the name and takes the lock. It also holds this, so the rig must outlive every pending call.
    return dispatcher->invoke_handler(cmd::Call{name, window, cmd::Payload::json(args), {}}, [this, name](Outcome o) {
      std::lock_guard lock(mutex);
      answers.emplace_back(name, std::move(o));
      cv.notify_all();
    });
  }
  // Here n is the total since the rig was made, not the number of new answers. Answers that came
  // in before the wait count too, and false means that 10 seconds went by.
  bool wait_answers(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() >= n; });
  }
};

TEST(Dispatch, UnknownNamesLeaveTheSinkAlone) {
  Rig rig;
  bool used = false;
  // Called directly, so that the sink can show that a refused name neither gets an answer nor an
  // err.unknown from a dropped responder.
  EXPECT_FALSE(rig.dispatcher->invoke_handler(cmd::Call{"save_viewer_id", "main", cmd::Payload::json("{}"), {}},
                                              [&](Outcome) { used = true; }));
  EXPECT_FALSE(used);
}

TEST(Dispatch, StateNotInstalledIsRefusedUnderTheKeySt) {
  Rig rig;
  // The dispatcher is already built, so the state has to be looked up at the time of the call.
  rig.app.state.reset();
  ASSERT_TRUE(rig.call("get_config", "main"));
  // Read without waiting: the refusal has to be there when the call returns.
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].second.error(), "invalid args `st` for command `get_config`: state not managed");
  // A command without injected state still runs.
  ASSERT_TRUE(rig.call("os_permissions", "main"));
  EXPECT_TRUE(rig.answers[1].second.has_value());
}

TEST(Dispatch, BlockingAndAsynchronousCommandsAnswerOnceFromTheRuntime) {
  Rig rig;
  const auto gui = std::this_thread::get_id();
  std::thread::id answered_on;
  // This call has a sink of its own to note which thread answers; the id is written and later read
  // under the rig's mutex.
  ASSERT_TRUE(rig.dispatcher->invoke_handler(
      cmd::Call{"secret_set", "viewer-1", cmd::Payload::json(R"({"name":"pw_1","value":"v"})"), {}},
      [&](Outcome o) {
        std::lock_guard lock(rig.mutex);
        answered_on = std::this_thread::get_id();
        rig.answers.emplace_back("secret_set", std::move(o));
        rig.cv.notify_all();
      }));
  ASSERT_TRUE(rig.call("about_info", "main"));
  ASSERT_TRUE(rig.call("clipx_image_get", "viewer-1"));
  ASSERT_TRUE(rig.wait_answers(3));
  // The wait ends at the third answer, so this pause gives a wrong fourth one time to arrive
  // before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(rig.mutex);
  ASSERT_EQ(rig.answers.size(), 3u);
  EXPECT_NE(answered_on, gui);
  // The three calls may finish in any order, so answers are told apart by name and not by
  // position.
  for (const auto& [name, o] : rig.answers) {
    if (name == "secret_set") {
      EXPECT_TRUE(o.has_value());
    } else if (name == "clipx_image_get") {
      // An empty clipboard: zero bytes, as raw bytes.
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(*o, cmd::Answer::bytes(""));
    } else {
      EXPECT_EQ(o.error(), "err.unknown") << name;
    }
  }
  EXPECT_EQ(rig.secrets->items().size(), 1u);
}

// Showing a received folder waits on the file manager over D-Bus (seconds
// when it hangs): never on the calling window's thread.
TEST(Dispatch, ShowingAFolderWaitsOffTheCallingThread) {
  Rig rig;
  rig.env.set("HOME", rig.dir.path().string());
  rig.env.set("XDG_CONFIG_HOME", (rig.dir.path() / "config").string());
  const auto folder = rig.dir.path() / "Downloads" / "Tovana" / "2026-01-01_00-00-00-1";
  std::filesystem::create_directories(folder);
  const auto caller = std::this_thread::get_id();
  std::mutex seen_mutex;
  std::vector<std::thread::id> seen_on;
  // Shared by the file manager and the launcher, and run on whichever thread calls them, hence its
  // own mutex.
  auto record = [&](const std::vector<std::string>&) {
    std::lock_guard lock(seen_mutex);
    seen_on.push_back(std::this_thread::get_id());
  };
  auto& services = rig.dispatcher->services();
  // With an owner present the file manager shows the folder; without one the launcher has to do
  // it.
  for (const bool owned : {true, false}) {
    services.file_manager = std::make_shared<tqv_test::RecordingFileManager>(owned, record);
    services.launcher = std::make_shared<tqv_test::RecordingLauncher>(record);
    // No call is pending here, so the size can be read without the lock. The passes wait for
    // totals of 1 and then 2.
    const std::size_t before = rig.answers.size();
    // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
    ASSERT_TRUE(rig.call("clipx_reveal", "viewer-1", R"({"dir":")" + folder.string() + R"("})"));
    ASSERT_TRUE(rig.wait_answers(before + 1));
    std::lock_guard lock(rig.mutex);
    EXPECT_TRUE(rig.answers.back().second.has_value()) << (owned ? "file manager" : "xdg-open");
  }
  std::lock_guard lock(seen_mutex);
  // One entry per pass; a third would mean that a pass had used both ways of showing the folder.
  ASSERT_EQ(seen_on.size(), 2u);
  for (const auto& id : seen_on) EXPECT_NE(id, caller);
}

// A credential store whose calls wait until released (a keyring that takes
// calls and does not answer).
class HangingStore final : public cmd::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(const farlin_remote_lib::SecretEntry&) override {
    hang();
    return std::unexpected(std::string("released"));
  }
  std::expected<void, std::string> set(const farlin_remote_lib::SecretEntry&, std::string_view) override {
    hang();
    return std::unexpected(std::string("released"));
  }
  std::expected<void, std::string> remove(const farlin_remote_lib::SecretEntry&) override {
    hang();
    return std::unexpected(std::string("released"));
  }
  void release() {
    std::lock_guard lock(m_);
    // Stays set, so calls that arrive after the release go straight through.
    released_ = true;
    cv_.notify_all();
  }

 private:
  void hang() {
    std::unique_lock lock(m_);
    // The limit lets a test end even if nobody releases the store. The predicate also covers a
    // release that came before the wait.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Keyring calls that hang never hold the runtime's blocking pool, which the
// sessions need (encoder start, clipboard writes): a job posted there runs
// at once while the pages' calls wait.
TEST(Dispatch, AHungCredentialStoreLeavesTheBlockingPoolFree) {
  Rig rig;
  auto store = std::make_shared<HangingStore>();
  rig.dispatcher->services().secrets = store;
  for (const char* call : {"secret_get", "secret_set", "secret_del", "secret_get", "secret_get", "secret_get"})
    ASSERT_TRUE(rig.call(call, "main", R"({"name":"pw_1","value":"v"})"));
  std::promise<void> ran;
  auto ran_f = ran.get_future();
  boost::asio::post(rig.runtime.blocking_pool(), [&ran] { ran.set_value(); });
  // Three seconds is far below the store's 30, so a job stuck behind the hanging calls cannot be
  // ready by then.
  const bool free = ran_f.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Released before any check, so that the six calls can finish and be counted.
  store->release();
  EXPECT_TRUE(free) << "a job of the blocking pool waited behind the keyring calls";
  ASSERT_TRUE(rig.wait_answers(6));
  // The job holds a reference to the local promise, so a late job has to finish before the promise
  // goes away.
  if (!free) ran_f.wait();
}

TEST(Dispatch, ABodyThatThrowsAnswersOnce) {
  tqv_test::LogCapture logs;
  Rig rig;
  // The store now throws instead of returning an error, which takes the secret_get body out
  // through an exception.
  rig.secrets->throw_on_use(true);
  ASSERT_TRUE(rig.call("secret_get", "main", R"({"name":"pw"})"));
  ASSERT_TRUE(rig.wait_answers(1));
  // An inline body that throws: the window list of active_sessions.
  rig.dispatcher->services().window_labels = []() -> std::vector<std::string> { throw std::runtime_error("boom"); };
  ASSERT_TRUE(rig.call("active_sessions", "main"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(rig.mutex);
  ASSERT_EQ(rig.answers.size(), 2u);
  // The texts of the exceptions do not reach the page; both calls end in the same general error.
  for (const auto& [name, o] : rig.answers) EXPECT_EQ(o.error(), "err.unknown") << name;
  EXPECT_EQ(logs.count(tqv_core::log::Level::Error, "polecenie secret_get: wyjątek"), 1u);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Error, "polecenie active_sessions: wyjątek"), 1u);
  // An exception handler and the responder's destructor could both answer one call; the second
  // would leave this text in the log.
  EXPECT_EQ(logs.count("druga odpowiedź"), 0u);
}

}  // namespace
