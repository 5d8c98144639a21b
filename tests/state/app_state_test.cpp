/*
 * Tests the application state and the functions around it: permission changes, secret names, the
 * config view, commands to the host, window labels and saving. Most tests build a Rig, which makes
 * a state over a temporary folder and can attach a host handle whose queue the test holds. A call
 * under test then shows its effect in three places: its result, the state's sessions or config,
 * and the commands drained from that queue. The last test uses a small full disk to check the
 * notices about files that could not be written.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include "async/queue.hpp"
#include "identity/identity_file.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

using farlin_remote_lib::AppState;
using farlin_remote_lib::Perm;
using farlin_remote_lib::RemoteInputClock;
using farlin_remote_lib::SessionInfo;
using tqv_core::host::HostCommand;

// A state of a test instance with a host handle whose commands the test reads.
struct Rig {
  // Members are destroyed in reverse order, so the state goes before the environment and the
  // folder it was built on.
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  std::unique_ptr<AppState> state;
  std::optional<tqv_core::async::QueueReceiver<HostCommand>> commands;

  Rig() {
    env.set("TQV_DATA_DIR", dir.path().string());
    state = std::make_unique<AppState>(dir.path(), farlin_remote_lib::config::Config::defaults());
  }
  // Until this is called the state has no host handle and commands is empty, which is how tests
  // cover the case without a host.
  void start_host() {
    auto [tx, rx] = tqv_core::async::make_queue<HostCommand>();
    state->host.set(tqv_core::host::HostHandle(std::move(tx)));
    commands.emplace(std::move(rx));
  }
  // Takes the commands queued since the last call, without waiting, and leaves the queue empty.
  // Without a host it returns an empty list.
  std::vector<HostCommand::Body> posted() {
    std::vector<HostCommand::Body> out;
    while (commands) {
      auto c = commands->try_recv();
      if (!c) break;
      out.push_back(std::move(c->body));
    }
    return out;
  }
  // A session that is not started stands for a waiting request: it is inactive and gets no
  // permissions.
  void add_session(const std::string& id, bool started) {
    SessionInfo s;
    s.session = id;
    s.from_name = "viewer " + id;
    s.active = started;
    if (started) s.perm = Perm{true, true, false, false, true, false, false, false};
    state->sessions.with([&](auto& m) { m[id] = s; });
  }
};

// A stamp of 0 means no remote input so far; an empty now means the clock gives no usable time.
RemoteInputClock input_at(std::uint64_t stamp, std::optional<std::uint64_t> now) {
  return {[stamp] { return stamp; }, [now] { return now; }};
}

TEST(AppState, SetPermissionOrderOfChecks) {
  const std::uint64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    const char* session;
    const char* perm;
    bool value, confirmed;
    RemoteInputClock clock;
    // On success this is the flag's new value, so false here is a successful withdrawal and not a
    // refusal.
    std::expected<bool, std::string> want;  // the new value of the named flag, or the error key
  };
  // The first row fails two checks and expects the confirmation error, so that check comes before
  // the session lookup. A grant is refused up to and including 2,500 ms after remote input and
  // passes at 2,501. A stamp in the future or an unusable clock refuses too, unless the stamp is
  // 0. Withdrawing needs neither confirmation nor a quiet period.
  const Case cases[] = {
      {"grant unconfirmed, even for an unknown session", "nobody", "input", true, false, input_at(0, now),
       std::unexpected(std::string("perm.need_confirm"))},
      {"grant 2,500 ms after remote input", "s1", "clipboard", true, true, input_at(now - 2500, now),
       std::unexpected(std::string("perm.remote_input"))},
      {"grant 2,501 ms after remote input", "s1", "files", true, true, input_at(now - 2501, now), true},
      {"grant with a stamp later than now", "s1", "files", true, true, input_at(now + 5, now),
       std::unexpected(std::string("perm.remote_input"))},
      {"grant with the clock before 1970", "s1", "files", true, true, input_at(7, std::nullopt),
       std::unexpected(std::string("perm.remote_input"))},
      {"grant with no input ever", "s1", "files_from_host", true, true, input_at(0, std::nullopt), true},
      {"withdraw right after remote input", "s1", "input", false, false, input_at(now, now), false},
      {"unknown session", "nobody", "input", false, false, input_at(0, now),
       std::unexpected(std::string("err.not_found"))},
      {"waiting request", "waiting", "input", false, true, input_at(0, now),
       std::unexpected(std::string("perm.unknown"))},
      {"audio cannot be changed", "s1", "audio", false, true, input_at(0, now),
       std::unexpected(std::string("perm.unknown"))},
      {"diag cannot be changed", "s1", "diag", true, true, input_at(0, now),
       std::unexpected(std::string("perm.unknown"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each row keeps one row's permission change out of the next.
    Rig rig;
    tqv_test::LogCapture log;
    rig.start_host();
    rig.add_session("s1", true);
    rig.add_session("waiting", false);
    const auto before = rig.state->sessions.copy();
    auto r = farlin_remote_lib::set_permission_impl(*rig.state, c.session, c.perm, c.value, c.confirmed, c.clock);
    auto posted = rig.posted();
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want.error());
      // A refusal must leave no trace: the sessions are as before and the host gets no command.
      EXPECT_EQ(rig.state->sessions.copy(), before);
      EXPECT_TRUE(posted.empty());
      // Only the refusal for recent remote input writes this warning; the other errors must not.
      EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "odrzucone - zdalne wejście"),
                c.want.error() == "perm.remote_input" ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The expected set is the old one with a single flag replaced, so comparing whole sets also
    // catches a change to a flag that was not named. The last branch stands for files_from_host,
    // the only other name among the successful rows.
    Perm want = *before.at("s1").perm;
    const std::string name = c.perm;
    (name == "input" ? want.input : name == "clipboard" ? want.clipboard : name == "files" ? want.files
                                                                                          : want.files_from_host) =
        *c.want;
    EXPECT_EQ(*r, want);
    EXPECT_EQ(rig.state->sessions.copy().at("s1").perm, want);
    ASSERT_EQ(posted.size(), 1u);
    // The host is sent the whole new permission set, not just the flag that changed.
    auto* set = std::get_if<HostCommand::SetPermission>(&posted[0]);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->session, "s1");
    EXPECT_EQ(set->perm, want);
    EXPECT_EQ(log.count(tqv_core::log::Level::Info, "sesja s1: uprawnienie " + name + " = " +
                                                        (*c.want ? "true" : "false")),
              1u);
  }
}

TEST(AppState, SetPermissionWithoutHostStillChangesTheEntry) {
  Rig rig;
  rig.add_session("s1", true);
  // No clock is passed, and a withdrawal does not depend on one.
  auto r = farlin_remote_lib::set_permission_impl(*rig.state, "s1", "input", false, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->input);
}

TEST(AppState, SecretNamesAndServices) {
  tqv_test::ScopedEnv env;
  env.unset("TQV_DATA_DIR");
  // 64 characters is the longest name accepted; 65 is refused below, as are an empty name, a
  // hyphen, a space and letters outside ASCII.
  const std::string ok64(64, 'a');
  EXPECT_EQ(farlin_remote_lib::secret_entry(ok64), (farlin_remote_lib::SecretEntry{"app.farlin.remote", ok64}));
  EXPECT_TRUE(farlin_remote_lib::secret_entry("Account_Token9"));
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a-b"), std::string("a b"),
                          std::string("żółw")}) {
    auto r = farlin_remote_lib::secret_entry(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "err.unknown");
  }
  struct Case {
    std::optional<std::string> data_dir;
    const char* service;
  };
  // An unset variable gives the plain service name. A set one adds a suffix of 16 hex digits that
  // depends on its value, even when it is empty, so test instances keep their secrets apart from
  // the product's. The last row holds a byte that cannot occur in UTF-8 and expects the plain
  // name.
  const Case cases[] = {
      {std::nullopt, "app.farlin.remote"},
      {"abc", "app.farlin.remote.test-014a08000118b972"},
      {"", "app.farlin.remote.test-0000000000000000"},
      {"a", "app.farlin.remote.test-0000000000000061"},
      {"tqv-test-a", "app.farlin.remote.test-f6268ca7b5b07e72"},
      {"/tmp/\xff", "app.farlin.remote"},
  };
  for (const auto& c : cases) {
    env.set_or_unset("TQV_DATA_DIR", c.data_dir);
    EXPECT_EQ(farlin_remote_lib::secret_service_name(), c.service);
    EXPECT_EQ(farlin_remote_lib::secret_entry("k")->service, c.service);
  }
}

TEST(AppState, ConfigViewOfATestInstanceAndOfTheProduct) {
  Rig rig;
  rig.state->config.with([](auto& c) {
    c.device_id = "123456789";
    // The view tells only that a password exists, through has_password.
    c.unattended_password_hash = "$h";
    c.signal_url = "wss://stored/ws";
    c.autostart = false;
  });
  // The address in use differs from the stored one on purpose: the view must show the stored one.
  rig.state->effective_signal_url.set("wss://in-use/ws");
  auto view = farlin_remote_lib::config_view(*rig.state);
  EXPECT_EQ(view.device_id, "123456789");
  EXPECT_TRUE(view.has_password);
  EXPECT_EQ(view.signal_url, "wss://stored/ws");
  EXPECT_FALSE(view.mock);
  EXPECT_FALSE(view.autostart);
  EXPECT_FALSE(view.autostart_available);
  // An empty value still marks a test instance; autostart becomes available only once the variable
  // is unset.
  rig.env.set("TQV_DATA_DIR", "");
  EXPECT_FALSE(farlin_remote_lib::config_view(*rig.state).autostart_available);
  rig.env.unset("TQV_DATA_DIR");
  EXPECT_TRUE(farlin_remote_lib::config_view(*rig.state).autostart_available);
}

TEST(AppState, HostCommandsNeedAHostAndChatGoesToActiveSessionsOnly) {
  Rig rig;
  rig.add_session("a", true);
  rig.add_session("b", false);
  rig.add_session("c", true);
  // No host: nothing happens, nothing fails.
  farlin_remote_lib::send_to_all_sessions(*rig.state, "hello");
  farlin_remote_lib::host_end_session(*rig.state, "a");
  farlin_remote_lib::host_shutdown(*rig.state);

  rig.start_host();
  farlin_remote_lib::send_to_all_sessions(*rig.state, "update in 60 s");
  farlin_remote_lib::host_end_session(*rig.state, "c");
  farlin_remote_lib::host_answer_file_request(*rig.state, "a", 7);
  farlin_remote_lib::host_shutdown(*rig.state);
  auto posted = rig.posted();
  // Two chats, one end, one file answer and one shutdown make five; session b is not active and
  // gets no chat. The commands must arrive in the order of the calls.
  ASSERT_EQ(posted.size(), 5u);
  auto chat_a = std::get<HostCommand::Chat>(posted[0]);
  auto chat_c = std::get<HostCommand::Chat>(posted[1]);
  EXPECT_EQ(chat_a.session, "a");
  EXPECT_EQ(chat_c.session, "c");
  EXPECT_EQ(chat_c.text, "update in 60 s");
  EXPECT_EQ(std::get<HostCommand::End>(posted[2]).session, "c");
  auto answer = std::get<HostCommand::AnswerFileRequest>(posted[3]);
  EXPECT_EQ(answer.session, "a");
  EXPECT_EQ(answer.id, 7u);
  // The call above passes no decision, so the answer it posts is a permission.
  EXPECT_TRUE(answer.allow);
  EXPECT_TRUE(std::holds_alternative<HostCommand::Shutdown>(posted[4]));

  // With a host but no sessions, a message to all posts nothing.
  rig.state->sessions.with([](auto& m) { m.clear(); });
  farlin_remote_lib::send_to_all_sessions(*rig.state, "nobody");
  EXPECT_TRUE(rig.posted().empty());
}

TEST(AppState, CountsActiveSessionsAndViewerWindows) {
  Rig rig;
  rig.add_session("a", true);
  rig.add_session("b", false);
  // Four is the one active session, a, plus three labels that start with "viewer-":
  // "viewer-123456789-7", "viewer-" and "viewer-x". "viewer" lacks the hyphen and "viewerx-1" has
  // another letter before it.
  EXPECT_EQ(farlin_remote_lib::count_active_sessions(
                *rig.state, {"main", "viewer-123456789-7", "viewer-", "viewer", "accept-a", "viewerx-1", "viewer-x"}),
            4u);
}

TEST(AppState, SanitizeLabel) {
  struct Case {
    const char* prefix;
    const char* id;
    const char* want;
  };
  // ASCII letters, digits, hyphens and underscores stay and the rest is dropped, not replaced:
  // "a/b?c_d" becomes "abc_d". The hyphen after the prefix stays even when nothing is left of the
  // id.
  const Case cases[] = {
      {"viewer", "123 456 789", "viewer-123456789"},
      {"viewer", "office-pc@fl-513", "viewer-office-pcfl-513"},
      {"accept", "a/b?c_d", "accept-abc_d"},
      {"accept", "żółć", "accept-"},
      {"viewer", "", "viewer-"},
  };
  for (const auto& c : cases) EXPECT_EQ(farlin_remote_lib::sanitize_label(c.prefix, c.id), c.want) << c.id;
}

TEST(AppState, SaveConfigWritesAndReportsTheOutcome) {
  Rig rig;
  rig.state->config.with([](auto& c) { c.scam_warning_seen = true; });
  ASSERT_TRUE(farlin_remote_lib::save_config(*rig.state));
  EXPECT_TRUE(farlin_remote_lib::config::read_config_file(rig.dir / "config.json").value->scam_warning_seen);

  // A plain file stands where the parent folder should be, so the data folder cannot be made and
  // the save must fail. Unlike a permission bit, this also stops a run as root.
  tqv_test::write_file(rig.dir / "plain", "");
  AppState broken(rig.dir / "plain" / "data", farlin_remote_lib::config::Config::defaults());
  EXPECT_FALSE(farlin_remote_lib::save_config(broken));
}

}  // namespace

namespace {

// Puts each notice on a line of its own as kind|file|reason|detail, in the view's order, so one
// string comparison checks the count, the order and the contents.
std::string notices_of(const AppState& state) {
  std::string out;
  for (const auto& n : farlin_remote_lib::config_view(state).notices)
    out += n.kind + "|" + n.file + "|" + n.reason + "|" + n.detail + "\n";
  return out;
}

}  // namespace

// A first start on a full disk: the main window is told that the ID is only
// in memory and why, until a later save stores it; a key file that is not
// text is named with the name it was set aside as.
TEST(AppState, NoticesOfFilesThatCouldNotBeWritten) {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  env.set("TQV_DATA_DIR", dir.path().string());
  auto disk = tqv_test::ScopedMount::tmpfs(dir.path(), 64 * 1024);
  // Mounting a tmpfs may not be allowed where the tests run; the test is then skipped, not failed.
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs: " << disk.error();
  tqv_test::fill_up(dir.path());
  // The load must follow fill_up, so that the first files it tries to write meet the full disk.
  AppState state(dir.path(), farlin_remote_lib::config::Config::load(dir.path()));
  (void)state.trust.installation_key();
  EXPECT_EQ(notices_of(state),
            "id|identity.json|nospace|No space left on device\n"
            "key|identity.key|nospace|No space left on device\n"
            "settings|config.json|nospace|No space left on device\n");
  // Room again: the next save stores the ID this run has, and its notices go.
  std::filesystem::remove(dir / "filler");
  // Sets a known ID in memory, to be found again in the identity file after the save.
  state.config.with([](auto& c) { c.device_id = "123456789"; });
  ASSERT_TRUE(farlin_remote_lib::save_config(state));
  // The save clears the notices for the ID and the settings; the one for the key stays.
  EXPECT_EQ(notices_of(state), "key|identity.key|nospace|No space left on device\n");
  EXPECT_EQ(farlin_remote_lib::identity::read_identity(farlin_remote_lib::identity::identity_path(dir.path()))->device_id,
            "123456789");

  tqv_test::TempDir other;
  tqv_test::write_file(other / "identity.key", "\xff not text");
  env.set("TQV_DATA_DIR", other.path().string());
  AppState damaged(other.path(), farlin_remote_lib::config::Config::load(other.path()));
  (void)damaged.trust.installation_key();
  const std::string shown = notices_of(damaged);
  // Only the start is compared, because the rest of the name it was set aside as is not fixed
  // here.
  EXPECT_TRUE(shown.starts_with("key|identity.key|set_aside|identity.key.bad-")) << shown;
}
