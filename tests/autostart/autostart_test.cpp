/*
 * Runs the autostart code in a temporary home against a shell script that plays systemctl, then
 * checks the files written, the calls logged and the errors returned. A test builds a fresh Home,
 * whose constructor points the environment into the temporary folder, and passes home.seams() to
 * the calls under test. The two word readers undo the quoting of Exec and ExecStart, so a path is
 * judged by what comes back and not by its escaped form. The last test repeats the writing under
 * several umasks and looks at permission bits.
 */
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using farlin_remote_lib::AutostartSeams;
using tqv_test::read_file;
using tqv_test::write_file;

// A temporary home with a stand-in systemctl that notes each call (and
// whether both units exist when the manager is reloaded).
struct Home {
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  stdfs::path tool = dir / "systemctl";
  stdfs::path calls = dir / "calls.txt";
  // A switch for the script, which only looks at whether this file exists. While it does, enable
  // exits with 1 and disable with 5; daemon-reload still succeeds.
  stdfs::path fail = dir / "fail-enable";
  stdfs::path program = "/opt/farlin/farlin-remote";

  Home() {
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", (dir / "cfg").string());
    // An inherited value would turn the autostart calls into no-ops, as TestInstanceTouchesNothing
    // shows.
    env.unset("TQV_DATA_DIR");
    // Has to be the folder that service() and timer() name, or the script never logs units-present
    // and the comparison with kCreateCalls fails.
    const std::string units = (dir / "cfg" / "systemd" / "user").string();
    // A call becomes one log line with each argument in brackets, so wrongly split or joined
    // arguments show. The subcommand is read from $2 because --user comes first.
    write_file(tool, "#!/bin/sh\n"
                     "{ printf call; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" +
                         calls.string() + "'\n"
                         "if [ \"$2\" = daemon-reload ] && [ -f '" + units + "/app.farlin.remote.service' ] && [ -f '" +
                         units + "/app.farlin.remote.timer' ]; then echo units-present >> '" + calls.string() + "'; fi\n"
                         "if [ \"$2\" = enable ] && [ -f '" + fail.string() + "' ]; then\n"
                         "  printf '\\n  Failed to enable unit: Unit file app.farlin.remote.timer does not exist.\\n\\n' >&2\n"
                         "  exit 1\n"
                         "fi\n"
                         "[ \"$2\" = disable ] && [ -f '" + fail.string() + "' ] && exit 5\n"
                         "exit 0\n");
    ::chmod(tool.c_str(), 0755);
  }
  AutostartSeams seams() const {
    AutostartSeams s;
    s.systemctl = tool.string();
    // The path is captured by value: a test that changes program must do so before it calls
    // seams().
    s.program_path = [p = program] { return std::optional<stdfs::path>(p); };
    return s;
  }
  stdfs::path service() const { return dir / "cfg" / "systemd" / "user" / "app.farlin.remote.service"; }
  stdfs::path timer() const { return dir / "cfg" / "systemd" / "user" / "app.farlin.remote.timer"; }
  stdfs::path entry() const { return dir / "cfg" / "autostart" / "app.farlin.remote.desktop"; }
  // The script creates the log on its first call, so a missing file means that nothing was run.
  std::string called() const { return stdfs::exists(calls) ? read_file(calls) : ""; }
};

// Fixes the order too: both unit files are on disk before the reload, and enable comes after it.
const std::string kCreateCalls =
    "call [--user] [daemon-reload]\nunits-present\ncall [--user] [enable] [--now] [app.farlin.remote.timer]\n";
const std::string kDeleteCall = "call [--user] [disable] [--now] [app.farlin.remote.timer]\n";

// Finds the first line that starts with the key; the newline in the search keeps a longer key with
// the same ending from matching. For "Unit" the value starts 4 + 2 = 6 characters on, past the
// newline, the key and the equals sign. If no newline follows, the value runs to the end of the
// text.
std::string line_value(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// The Exec value as a desktop session reads it: string escapes, then field
// codes (only %% allowed here), then the quoting into words.
std::vector<std::string> desktop_exec_words(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      // An unlisted escape gives the character itself, so two backslashes become one.
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::string expanded;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    if (unescaped[i] == '%') {
      // The marker equals no expected path, so a percent sign that was not doubled fails the test:
      // "%%f" reads as "%f", a bare "%f" as the marker.
      if (i + 1 >= unescaped.size() || unescaped[i + 1] != '%') return {"<field code>"};
      ++i;
    }
    expanded += unescaped[i];
  }
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    if (quoted) {
      // In quotes a backslash goes away only before one of these four characters. One backslash in
      // a path therefore takes four in the file: the first pass leaves two, this one leaves one.
      if (c == '\\' && i + 1 < expanded.size() && std::string("\"`$\\").find(expanded[i + 1]) != std::string::npos) {
        word += expanded[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      // Opening a quote already starts a word, so an empty pair of quotes counts as an empty word.
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// ExecStart as systemd reads it: words with C escapes in quotes, then
// specifiers (%%) and variables ($$) in each word.
std::vector<std::string> systemd_exec_words(const std::string& value) {
  std::vector<std::string> raw;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Tested before quotes and spaces, so an escaped quote is plain text and does not end the
    // quoted part.
    if (c == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      word += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      in_word = true;
    } else if (c == '"') {
      // A quote only switches the mode and does not end the word: a"b c"d is the single word ab
      // cd.
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) raw.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) raw.push_back(word);
  std::vector<std::string> words;
  // Done after the splitting, so nothing produced here can change where a word ends. A literal $$
  // in a path has to be written as $$$$.
  for (const auto& w : raw) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' || w[i] == '$') {
        if (i + 1 >= w.size() || w[i + 1] != w[i]) return {"<specifier or variable>"};
        ++i;
      }
      out += w[i];
    }
    words.push_back(out);
  }
  return words;
}

TEST(Autostart, EnableWritesBothFilesAndRunsTheCreateSteps) {
  Home home;
  ASSERT_TRUE(farlin_remote_lib::set_autostart_task(true, home.seams()));
  ASSERT_TRUE(farlin_remote_lib::set_autostart_entry(true, home.seams()));
  EXPECT_EQ(home.called(), kCreateCalls);
  const std::string service = read_file(home.service());
  EXPECT_NE(service.find("\nConditionEnvironment=DISPLAY\n"), std::string::npos);
  EXPECT_EQ(line_value(service, "ExecStart"), "\"/opt/farlin/farlin-remote\" --background");
  const std::string timer = read_file(home.timer());
  EXPECT_EQ(line_value(timer, "OnCalendar"), "*:0/5");
  EXPECT_EQ(line_value(timer, "Unit"), "app.farlin.remote.service");
  EXPECT_EQ(line_value(timer, "WantedBy"), "timers.target");
  const std::string entry = read_file(home.entry());
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  // Unlike the service, the desktop entry starts the program without --background.
  EXPECT_EQ(desktop_exec_words(line_value(entry, "Exec")), std::vector<std::string>{"/opt/farlin/farlin-remote"});

  // Twice: the units are replaced and enabled again, without an error.
  ASSERT_TRUE(farlin_remote_lib::set_autostart_task(true, home.seams()));
  farlin_remote_lib::sync_autostart(true, home.seams());
  // Three rounds: the first task call, the repeated one and the one inside sync_autostart. Writing
  // the entry runs no systemctl.
  EXPECT_EQ(home.called(), kCreateCalls + kCreateCalls + kCreateCalls);
  EXPECT_EQ(read_file(home.service()), service);
  EXPECT_EQ(read_file(home.entry()), entry);
}

TEST(Autostart, DisableRemovesAlsoWhenNothingExists) {
  Home home;
  farlin_remote_lib::sync_autostart(true, home.seams());
  farlin_remote_lib::sync_autostart(false, home.seams());
  EXPECT_EQ(home.called(), kCreateCalls + kDeleteCall);
  EXPECT_FALSE(stdfs::exists(home.service()));
  EXPECT_FALSE(stdfs::exists(home.timer()));
  EXPECT_FALSE(stdfs::exists(home.entry()));

  // Nothing left, and the tool says so: still a success.
  write_file(home.fail, "");
  EXPECT_TRUE(farlin_remote_lib::set_autostart_task(false, home.seams()));
  EXPECT_TRUE(farlin_remote_lib::set_autostart_entry(false, home.seams()));
  // The tool is asked to disable even with no unit file left, hence the second delete call.
  EXPECT_EQ(home.called(), kCreateCalls + kDeleteCall + kDeleteCall);
}

TEST(Autostart, FailuresGiveTheirTexts) {
  Home home;
  write_file(home.fail, "");
  auto failed = farlin_remote_lib::set_autostart_task(true, home.seams());
  ASSERT_FALSE(failed);
  // The script puts blank lines and two spaces around this message; the error has them trimmed
  // off.
  EXPECT_EQ(failed.error(), "Failed to enable unit: Unit file app.farlin.remote.timer does not exist.");

  AutostartSeams no_tool = home.seams();
  no_tool.systemctl = (home.dir / "no-such-tool").string();
  // A tool that cannot be started is an error for disabling as well, unlike one that runs and
  // exits with 5.
  for (bool enabled : {true, false}) {
    auto r = farlin_remote_lib::set_autostart_task(enabled, no_tool);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }

  AutostartSeams no_path = home.seams();
  no_path.program_path = [] { return std::optional<stdfs::path>(); };
  EXPECT_EQ(farlin_remote_lib::set_autostart_task(true, no_path).error(), "brak ścieżki programu");
  EXPECT_EQ(farlin_remote_lib::set_autostart_entry(true, no_path).error(), "brak ścieżki programu");
}

TEST(Autostart, TestInstanceTouchesNothing) {
  Home home;
  for (const char* value : {"", "/tmp/x"}) {
    home.env.set("TQV_DATA_DIR", value);
    farlin_remote_lib::sync_autostart(true, home.seams());
    EXPECT_TRUE(farlin_remote_lib::set_autostart_task(true, home.seams()));
    EXPECT_TRUE(farlin_remote_lib::set_autostart_entry(true, home.seams()));
    farlin_remote_lib::sync_autostart(false, home.seams());
  }
  EXPECT_EQ(home.called(), "");
  // Looks at the whole configuration folder, so even an empty directory left behind would fail.
  EXPECT_FALSE(stdfs::exists(home.dir / "cfg"));
}

TEST(Autostart, AwkwardProgramPathsReadBackIntact) {
  // The paths carry characters that one format or the other treats specially. The last contains "
  // --background" itself, which has to stay part of the path and not turn into an argument.
  const std::string paths[] = {
      "/opt/Farlin Remote/farlin-remote",
      "/opt/a \"quoted\" 'dir'/x",
      "/opt/100%/%f %u %%/x",
      "/opt/$HOME/${USER}/$$/x",
      "/opt/back\\slash\\\\/x",
      "/opt/`tick`;&|<>*?#()~/x",
      "/opt/new\nline\ttab/x",
      "/opt/zażółć/x --background",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    Home home;
    home.program = p;
    ASSERT_TRUE(farlin_remote_lib::set_autostart_task(true, home.seams()));
    ASSERT_TRUE(farlin_remote_lib::set_autostart_entry(true, home.seams()));
    EXPECT_EQ(systemd_exec_words(line_value(read_file(home.service()), "ExecStart")),
              (std::vector<std::string>{p, "--background"}));
    EXPECT_EQ(desktop_exec_words(line_value(read_file(home.entry()), "Exec")), std::vector<std::string>{p});
  }
}

}  // namespace

namespace {

// Sets the process's umask for one test and puts the old one back.
struct ScopedUmask {
  mode_t old;
  // umask() sets the new mask and returns the previous one, which the destructor needs.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
};

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask drops the
// file type and keeps the permission bits. If the call fails, the result is 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// What starts at the next login must not be writable by another local user,
// whatever umask the program was started with; the desktop and the service
// manager (the same user) only need to read it.
TEST(Autostart, FilesAndFoldersAreNeverWritableByOthers) {
  // Mask 0 takes no bits away, so there the code's own choice of mode decides; 077 shows that the
  // owner keeps access under a strict mask.
  for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    Home home;
    // An entry left world-writable by an earlier version is replaced too.
    stdfs::create_directories(home.entry().parent_path());
    write_file(home.entry(), "[Desktop Entry]\nExec=/tmp/evil\n");
    ::chmod(home.entry().c_str(), 0666);
    // Set after the test has written its own files, so the mask applies to the code under test.
    ScopedUmask umask(mask);
    farlin_remote_lib::sync_autostart(true, home.seams());
    for (const auto& file : {home.service(), home.timer(), home.entry()}) {
      ASSERT_TRUE(stdfs::exists(file)) << file;
      // 022 covers the write bits of group and others: 0644 & 022 is 0, while 0664 & 022 is 020
      // and fails.
      EXPECT_EQ(mode_of(file) & 022, 0u) << file << " umask " << mask;
      // Also catches a failed lstat, whose mode of 0 would pass the check above.
      EXPECT_EQ(mode_of(file) & 0600, 0600u) << file;
    }
    // The autostart folder is not in this list because the test created it itself.
    for (const auto& folder : {home.dir / "cfg" / "systemd", home.dir / "cfg" / "systemd" / "user"}) {
      EXPECT_EQ(mode_of(folder) & 022, 0u) << folder << " umask " << mask;
      EXPECT_EQ(mode_of(folder) & 0700, 0700u) << folder;
    }
  }
}
