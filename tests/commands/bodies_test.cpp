// What the harness cannot provoke: a failed password hash, a desktop
// without a file manager, a credential store that is not there, the small
// text helpers of the bodies, and the real launcher.
#include "commands/bodies.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "commands/fakes.hpp"
#include "commands/system/launcher.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
using tqv_core::host::HostCommand;

struct Rig {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  std::unique_ptr<farlin_remote_lib::AppState> state;
  std::optional<tqv_core::async::QueueReceiver<HostCommand>> host;
  cmd::Services services;

  Rig() {
    // open_logs_cmd is passed no state, yet must open the logs under this folder, so the variable
    // has to be set before a body runs.
    env.set("TQV_DATA_DIR", dir.path().string());
    auto config = farlin_remote_lib::config::Config::defaults();
    config.unattended_password_hash = "$argon2id$old";
    state = std::make_unique<farlin_remote_lib::AppState>(dir.path(), config);
    // Gives identity.json its starting content, which the password test compares against later.
    EXPECT_TRUE(farlin_remote_lib::save_config(*state));
    auto [tx, rx] = tqv_core::async::make_queue<HostCommand>();
    state->host.set(tqv_core::host::HostHandle(std::move(tx)));
    host.emplace(std::move(rx));
  }
  // Empties the queue while counting, so each call tells only what was posted since the one
  // before.
  std::size_t posted() {
    std::size_t n = 0;
    while (host->try_recv()) ++n;
    return n;
  }
};

TEST(Bodies, FailedPasswordHashKeepsTheOldOneAndTellsNobody) {
  Rig rig;
  const std::string identity = tqv_test::read_file(rig.dir / "identity.json");
  // An empty optional is how the hasher reports failure.
  rig.services.hash_password = [](std::string_view) { return std::optional<std::string>(); };
  auto r = cmd::set_password_cmd(rig.services, *rig.state, std::string("długie hasło"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "err.unknown");
  EXPECT_EQ(rig.state->config.copy().unattended_password_hash, "$argon2id$old");
  EXPECT_EQ(tqv_test::read_file(rig.dir / "identity.json"), identity);
  EXPECT_EQ(rig.posted(), 0u);

  rig.services.hash_password = [](std::string_view) { return std::optional<std::string>("$argon2id$new"); };
  ASSERT_TRUE(cmd::set_password_cmd(rig.services, *rig.state, std::string("długie hasło")).has_value());
  EXPECT_EQ(rig.state->config.copy().unattended_password_hash, "$argon2id$new");
  EXPECT_NE(tqv_test::read_file(rig.dir / "identity.json").find("$argon2id$new"), std::string::npos);
  // The earlier count drained the queue, so this one post belongs to the successful change alone.
  EXPECT_EQ(rig.posted(), 1u);
}

TEST(Bodies, OpenLogsFallsBackToXdgOpenWithoutAFileManager) {
  Rig rig;
  auto launcher = std::make_shared<tqv_test::RecordingLauncher>();
  rig.services.launcher = launcher;
  rig.services.file_manager = std::make_shared<tqv_test::RecordingFileManager>(false);
  ASSERT_TRUE(cmd::open_logs_cmd(rig.services).has_value());
  ASSERT_EQ(launcher->launched.size(), 1u);
  // The tool goes through tool_path because the real launcher is expected to refuse a bare name;
  // see the last check of the launcher test.
  EXPECT_EQ(launcher->launched[0], (std::vector<std::string>{cmd::tool_path("xdg-open"), (rig.dir / "logs").string()}));
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir / "logs"));

  launcher->fail = "No such file or directory";
  auto failed = cmd::open_logs_cmd(rig.services);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(Bodies, CredentialStoreFailuresAnswerTheirText) {
  Rig rig;
  auto store = std::make_shared<tqv_test::MemoryCredentialStore>();
  rig.services.secrets = store;
  store->fail_with("The name org.freedesktop.secrets was not provided by any .service files");
  // The list runs all three commands before the loop looks at the first answer.
  for (auto r : {cmd::secret_get_cmd(rig.services, "pw_1"), cmd::secret_set_cmd(rig.services, "pw_1", "v"),
                 cmd::secret_del_cmd(rig.services, "pw_1")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The name org.freedesktop.secrets was not provided by any .service files");
  }
  EXPECT_TRUE(store->items().empty());
}

TEST(Bodies, SecretServiceNamesOfTestInstances) {
  tqv_test::ScopedEnv env;
  env.set("TQV_DATA_DIR", "abc");
  EXPECT_EQ(farlin_remote_lib::secret_entry("pw")->service, "app.farlin.remote.test-014a08000118b972");
  // One letter of difference must give another service name, so that two test instances do not
  // share stored secrets.
  env.set("TQV_DATA_DIR", "abd");
  EXPECT_NE(farlin_remote_lib::secret_entry("pw")->service, "app.farlin.remote.test-014a08000118b972");
  env.unset("TQV_DATA_DIR");
  EXPECT_EQ(farlin_remote_lib::secret_entry("pw")->service, "app.farlin.remote");
}

TEST(Bodies, TextHelpers) {
  EXPECT_EQ(cmd::first_chars("żółw", 2), "żó");
  // Each emoji is one code point but four bytes in UTF-8 and two units in UTF-16, so a limit of 2
  // must keep eight bytes.
  EXPECT_EQ(cmd::first_chars("😀😀😀", 2), "😀😀");
  EXPECT_EQ(cmd::first_chars("ab", 5), "ab");
  EXPECT_EQ(cmd::char_count("ąęółśżźć"), 8u);
  // Slashes stay; ż becomes its two UTF-8 bytes C5 BC. An unescaped # or ? would end the path and
  // begin a fragment or query.
  EXPECT_EQ(cmd::file_uri("/tmp/a b/ż#?"), "file:///tmp/a%20b/%C5%BC%23%3F");
  EXPECT_FALSE(cmd::page_address("", "en"));
  EXPECT_EQ(*cmd::page_address("support", "de"), *cmd::page_address("support", "en"));
}

}  // namespace

namespace {

TEST(Launcher, StartsDetachedInItsOwnSessionAndReportsStartFailures) {
  tqv_test::TempDir dir;
  const auto out = dir / "stat";
  farlin_remote_lib::commands::DetachedLauncher launcher;
  // The shell sees the output path as $0 and its own pid as $$. Writing to a .tmp name and
  // renaming it means that once the file exists, it is complete.
  ASSERT_TRUE(launcher.launch({"/bin/sh", "-c", "cat /proc/$$/stat > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()}));
  // launch does not wait for the child, so the file is polled for up to 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(out));
  // pid (comm) state ppid pgrp session: the child leads a session of its own.
  std::istringstream stat(tqv_test::read_file(out).substr(tqv_test::read_file(out).rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  // The text was cut after the last ')' because the name in brackets may itself hold spaces or
  // brackets. From "4711 (sh) S 1 4711 4711" this reads S, 1, 4711 and 4711, and the session
  // equals the pid.
  stat >> state >> ppid >> pgrp >> session;
  const std::string pid = tqv_test::read_file(out).substr(0, tqv_test::read_file(out).find(' '));
  EXPECT_EQ(session, pid);

  auto missing = launcher.launch({"/nonexistent/xdg-open", "https://x/"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(launcher.launch({"xdg-open", "https://x/"}).has_value());
}

}  // namespace
