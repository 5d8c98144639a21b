// Each scenario installs the process's one logger, so it runs in a child
// process of its own (a gtest death test that exits 0 when all checks pass).
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "log/log.hpp"
#include "logfile/line_check.hpp"
#include "logfile/log_init.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tqv_core::log::LevelFilter;
using tqv_logfile_test::bad_lines;
using tqv_logfile_test::split_lines;

// Gathers failed checks instead of stopping at the first, so one run of a child process reports
// everything that went wrong. Since expect() does not stop the scenario, code that depends on a
// check must test the condition again itself.
struct Checks {
  std::vector<std::string> failures;
  void expect(bool ok, std::string what) {
    if (!ok) failures.push_back(std::move(what));
  }
};

// Turns the result into the only things the parent process can judge, the exit code and the error
// output. std::exit does not unwind the stack, but the scenario has already returned by the time
// this runs, so its local objects, the temporary folder among them, are destroyed.
[[noreturn]] void exit_with(const Checks& checks) {
  for (const auto& f : checks.failures) std::cerr << "check failed: " << f << "\n";
  std::cerr.flush();
  std::exit(checks.failures.empty() ? 0 : 1);
}

// The start line's end: the system and this machine's architecture as
// uname names them (the version is checked against the application's own in
// the setup test).
std::string start_suffix() {
  // On a Linux x86_64 machine uname gives "Linux" and "x86_64", and the result is " start (linux
  // x86_64)"; only the system name is lowered.
  utsname u{};
  ::uname(&u);
  std::string system = u.sysname;
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (auto& ch : system) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return " start (" + system + " " + u.machine + ")";
}

// Must run before log_init, which takes the level from this variable; an empty optional removes
// it, so a value from the caller's environment cannot change the scenario.
void set_level_env(std::optional<const char*> value) {
  if (value) ::setenv("TQV_LOG", *value, 1);
  else ::unsetenv("TQV_LOG");
}

Checks default_level_scenario() {
  Checks c;
  const tqv_test::TempDir dir;
  set_level_env(std::nullopt);
  // None of these three nested folders exists yet, so log_init has to create the whole chain.
  const auto logs = dir / "a" / "b" / "logs";
  auto first = tqv_core::logfile::log_init(logs);
  c.expect(first.has_value() && *first == logs / "tqv.log", "log_init returns the file path");
  c.expect(tqv_core::log::max_level() == LevelFilter::Info, "maximum level is info");
  TQV_INFO("tqv_core::test", "pierwszy {}", 1);
  TQV_DEBUG("tqv_core::test", "not written at info");
  // Info passes the maximum level here, so it is the sink's rule for network targets that drops
  // this record, while the Error record with the same target is written.
  TQV_INFO("webrtc", "not written below warn");
  TQV_ERROR("webrtc", "blad sieci");

  // A second installation is refused and changes nothing.
  auto second = tqv_core::logfile::log_init(dir / "other");
  c.expect(!second.has_value() && !second.error().empty(), "second log_init is refused with a text");
  c.expect(tqv_core::log::max_level() == LevelFilter::Info, "maximum level unchanged");
  // Shows that the first logger still works after the refusal: this record must land in its file.
  TQV_WARN("tqv_core::test", "po drugim");

  // The file is read with no flush before it, so each record has to be in the file once its macro
  // returns.
  const auto text = tqv_test::read_file(logs / "tqv.log");
  c.expect(bad_lines(text).empty(), "every line has the format:\n" + text);
  const auto lines = split_lines(text);
  c.expect(lines.size() == 4, "four lines:\n" + text);
  // The lines are indexed below, which is only valid when all four are there; the failed count has
  // been noted already.
  if (lines.size() == 4) {
    c.expect(lines[0].find(" INFO  tqv_core::logfile: tqv-core ") != std::string::npos &&
                 lines[0].ends_with(start_suffix()),
             "start line first: " + lines[0]);
    c.expect(lines[1].ends_with(" INFO  tqv_core::test: pierwszy 1"), lines[1]);
    c.expect(lines[2].ends_with(" ERROR webrtc: blad sieci"), lines[2]);
    c.expect(lines[3].ends_with(" WARN  tqv_core::test: po drugim"), lines[3]);
  }
  c.expect(tqv_test::read_file(dir / "other" / "tqv.log").empty(), "the refused sink wrote nothing");
  return c;
}

// Even with the level off, log_init succeeds and creates the file; it just stays at 0 bytes.
Checks off_scenario() {
  Checks c;
  const tqv_test::TempDir dir;
  set_level_env("off");
  auto path = tqv_core::logfile::log_init(dir.path());
  c.expect(path.has_value(), "log_init succeeds");
  c.expect(tqv_core::log::max_level() == LevelFilter::Off, "maximum level is off");
  TQV_ERROR("tqv_core::test", "nic");
  c.expect(fs::exists(dir / "tqv.log") && fs::file_size(dir / "tqv.log") == 0, "nothing written, not even the start");
  return c;
}

Checks warn_scenario() {
  Checks c;
  const tqv_test::TempDir dir;
  // The start line is an Info record, so at Warn it is filtered like any other and the warning
  // becomes the first line.
  set_level_env("tqv_core=WARN");
  (void)tqv_core::logfile::log_init(dir.path());
  TQV_INFO("tqv_core::test", "not written");
  TQV_WARN("tqv_core::test", "ostrzezenie");
  const auto lines = split_lines(tqv_test::read_file(dir / "tqv.log"));
  c.expect(lines.size() == 1 && lines[0].ends_with(" WARN  tqv_core::test: ostrzezenie"),
           "only the warning, no start line");
  return c;
}

Checks big_file_at_start_scenario() {
  Checks c;
  const tqv_test::TempDir dir;
  set_level_env("info");
  {
    // The inner block closes the stream, so that all the bytes are in the file before log_init
    // looks at its size.
    std::ofstream out(dir / "tqv.log", std::ios::binary);
    // 5 MiB is 5,242,880 bytes; this is one byte more, the smallest size that rotates.
    const std::string filler(5'242'881, 'x');
    out << filler;
  }
  (void)tqv_core::logfile::log_init(dir.path());
  // The exact size also shows that nothing was appended to the old file before it was renamed.
  c.expect(fs::exists(dir / "tqv.log.1") && fs::file_size(dir / "tqv.log.1") == 5'242'881,
           "the big file became tqv.log.1");
  const auto lines = split_lines(tqv_test::read_file(dir / "tqv.log"));
  c.expect(lines.size() == 1 && lines[0].ends_with(start_suffix()),
           "the start line begins the new file");
  return c;
}

Checks folder_cannot_be_made_scenario() {
  Checks c;
  const tqv_test::TempDir dir;
  set_level_env(std::nullopt);
  // A regular file stands where a parent folder is needed, so creating "logs" below it fails
  // whatever the user's rights are.
  tqv_test::write_file(dir / "file", "not a folder");
  auto r = tqv_core::logfile::log_init(dir / "file" / "logs");
  c.expect(!r.has_value() && !r.error().empty(), "the system error is returned");
  c.expect(tqv_core::log::logger() == nullptr, "no sink installed");
  // The maximum level must not be raised unless a logger was installed; after the failure it is
  // still Off.
  c.expect(tqv_core::log::max_level() == LevelFilter::Off, "records stay discarded");
  return c;
}

class LogInit : public ::testing::Test {
 protected:
  // In this style gtest starts the test program anew for the child instead of only forking, so the
  // child does not inherit a logger or threads from tests that ran before in this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogInit, DefaultLevelStartLineAndSecondInstallRefused) {
  // The scenario runs only in the child. The empty pattern accepts whatever the child prints, so
  // the exit code alone decides, and the names of failed checks appear in gtest's report.
  EXPECT_EXIT(exit_with(default_level_scenario()), ::testing::ExitedWithCode(0), "");
}
TEST_F(LogInit, OffWritesNothing) {
  EXPECT_EXIT(exit_with(off_scenario()), ::testing::ExitedWithCode(0), "");
}
TEST_F(LogInit, WarnLeavesOutTheStartLine) {
  EXPECT_EXIT(exit_with(warn_scenario()), ::testing::ExitedWithCode(0), "");
}
TEST_F(LogInit, OversizedFileAtStartIsRotatedBeforeTheStartLine) {
  EXPECT_EXIT(exit_with(big_file_at_start_scenario()), ::testing::ExitedWithCode(0), "");
}
TEST_F(LogInit, FolderThatCannotBeCreatedInstallsNothing) {
  EXPECT_EXIT(exit_with(folder_cannot_be_made_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST(LogDir, LogsOfTheProductFolder) {
  struct Case {
    std::optional<std::string> data_home, home;
    std::optional<fs::path> want;
  };
  // An absolute XDG_DATA_HOME wins; a relative one is ignored in favour of HOME. HOME must be
  // absolute too, or there is no folder at all.
  const Case cases[] = {
      {"/d", "/h", fs::path("/d") / "Farlin Remote" / "logs"},
      {std::nullopt, "/h", fs::path("/h/.local/share") / "Farlin Remote" / "logs"},
      {"relative", "/h", fs::path("/h/.local/share") / "Farlin Remote" / "logs"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "h", std::nullopt},
  };
  for (const auto& c : cases) {
    tqv_test::ScopedEnv env;
    env.set_or_unset("XDG_DATA_HOME", c.data_home);
    env.set_or_unset("HOME", c.home);
    // Set in each case to show that this variable has no influence on the result.
    env.set("LOCALAPPDATA", "/never/used");
    EXPECT_EQ(tqv_core::logfile::log_dir(), c.want);
  }
}

}  // namespace
