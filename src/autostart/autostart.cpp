/*
 * Switches background start on or off through two mechanisms, a systemd user timer and a desktop
 * autostart entry, by writing or removing files under the user's config folder. Enabling renders
 * each file with the program path in that format's quoting; the timer additionally goes through
 * systemctl, whose result becomes an error text. The seams can replace the program path, the
 * systemctl path and the process runner. sync_autostart runs both switches and drops their
 * results, so a failure of the first does not keep the second from running.
 */
#include "autostart/autostart.hpp"

#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "fs/known_folders.hpp"
#include "records/utf8.hpp"
#include "state/app_state.hpp"

namespace farlin_remote_lib {
namespace {

namespace stdfs = std::filesystem;
using tqv_core::proc::ProcessEnd;
using tqv_core::proc::ProcessOutcome;
using tqv_core::proc::ProcessRequest;

std::optional<stdfs::path> running_program() {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

std::string find_systemctl() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/systemctl";  // the runner reports why it cannot start
}

// Invalid UTF-8 sequences become U+FFFD; white space at both ends goes.
std::string tool_text(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    // A length of 0 marks a byte that begins no valid sequence. Only that byte is replaced and the
    // scan resumes at the next one, so "\xFF\xFFa" becomes two U+FFFD and "a".
    const std::size_t n = tqv_core::records::utf8_len(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  const auto first = out.find_first_not_of(" \t\r\n\f\v");
  // Text of white space alone comes back empty, which checked() treats as no error output.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n\f\v");
  return out.substr(first, last - first + 1);
}

// systemctl --user finds the user manager through these.
std::vector<std::pair<std::string, std::string>> manager_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_CONFIG_HOME"}) {
    // Unset variables are left out, not passed on as empty values.
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  return env;
}

// Holds the seams by reference, so it must not outlive the call that was given them.
struct Systemctl {
  const AutostartSeams& seams;
  std::string program;

  ProcessOutcome run(std::vector<std::string> args) const {
    ProcessRequest request;
    request.program = program;
    request.args = std::move(args);
    request.extra_env = manager_env();
    // The limit holds for one call; enabling makes two, so it may take about twenty seconds.
    request.time_limit = std::chrono::seconds(10);
    return seams.run ? seams.run(request) : tqv_core::proc::run_process(request);
  }
};

// Enabling fails on anything but a clean exit.
std::expected<void, std::string> checked(const ProcessOutcome& o) {
  // Looked at first because a process that never started has neither output nor an exit code, only
  // the runner's own error.
  if (o.end == ProcessEnd::SpawnFailed) return std::unexpected(o.error);
  if (o.succeeded()) return {};
  // What systemctl printed takes precedence over how it ended, also after a timeout or a signal.
  std::string text = tool_text(o.err);
  if (!text.empty()) return std::unexpected(text);
  // No error output: say at least how it ended rather than nothing.
  if (o.end == ProcessEnd::Exited) return std::unexpected(fmt::format("systemctl: kod wyjścia {}", o.exit_code));
  if (o.end == ProcessEnd::TimedOut) return std::unexpected(std::string("systemctl: przekroczony czas"));
  return std::unexpected(fmt::format("systemctl: przerwany (sygnał {})", o.signal));
}

std::string io_error(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::optional<stdfs::path> autostart_entry_path() {
  auto config = tqv_core::fs::config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / kAutostartEntryName;
}

std::optional<stdfs::path> user_unit_dir() {
  auto config = tqv_core::fs::config_home();
  if (!config) return std::nullopt;
  return *config / "systemd" / "user";
}

std::string desktop_exec_quote(std::string_view arg) {
  // The Exec quoting first (inside double quotes: " ` $ \ take a backslash;
  // % is doubled so that it is no field code), then the escapes of a string
  // value of the entry file, which double every backslash once more.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Has to come second, since the backslashes added above need doubling too. The argument a$b% is
  // first "a\$b%%" and then "a\\$b%%"; a single backslash ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string systemd_exec_quote(std::string_view arg) {
  // One C-escaped word in double quotes; "%%" keeps % from being a
  // specifier and "$$" keeps $ from naming a variable.
  std::string out = "\"";
  // One pass is enough here because nothing it adds is read again: 50%$x becomes "50%%$$x".
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string autostart_entry_text(const stdfs::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Farlin Remote\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec_quote(program.string()));
}

// While the user manager's environment has no DISPLAY, the condition makes systemd skip the start
// without counting it as a failure. There is no [Install] section because the timer is what starts
// this unit.
std::string service_unit_text(const stdfs::path& program) {
  return fmt::format(
      "[Unit]\n"
      "Description=Farlin Remote in the background\n"
      "ConditionEnvironment=DISPLAY\n"
      "\n"
      "[Service]\n"
      "ExecStart={} --background\n",
      systemd_exec_quote(program.string()));
}

// "*:0/5" fires at minutes 0, 5, 10 and so on of every hour. Without Persistent=, runs missed
// while the timer was inactive are not made up. WantedBy is what lets "enable" link the timer into
// timers.target.
std::string timer_unit_text() {
  return fmt::format(
      "[Unit]\n"
      "Description=Start Farlin Remote in the background every 5 minutes\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=*:0/5\n"
      "Unit={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      kServiceUnit);
}

std::expected<void, std::string> set_autostart_task(bool enabled, const AutostartSeams& seams) {
  if (is_test_instance()) return {};
  auto program = seams.program_path ? seams.program_path() : running_program();
  if (!program) return std::unexpected(std::string("brak ścieżki programu"));
  auto units = user_unit_dir();
  if (!units) return std::unexpected(std::string("brak folderu ustawień użytkownika"));
  const Systemctl systemctl{seams, seams.systemctl ? *seams.systemctl : find_systemctl()};
  const stdfs::path service = *units / kServiceUnit;
  const stdfs::path timer = *units / kTimerUnit;

  if (!enabled) {
    // Runs before the files go, while systemctl can still read the timer's [Install] section;
    // --now also stops a timer that is already running.
    auto off = systemctl.run({"--user", "disable", "--now", std::string(kTimerUnit)});
    if (off.end == ProcessEnd::SpawnFailed) return std::unexpected(off.error);
    std::error_code ec;
    // Errors of both removals are dropped, so units that were never written still count as
    // switched off.
    stdfs::remove(timer, ec);
    stdfs::remove(service, ec);
    return {};
  }
  // The service is written before the timer that names it, and the first failed step ends the
  // sequence with its error.
  if (auto w = tqv_core::fs::write_atomic(service, service_unit_text(*program)); !w) return w;
  if (auto w = tqv_core::fs::write_atomic(timer, timer_unit_text()); !w) return w;
  // The manager must reread the unit files before the timer starts, or it could go on using texts
  // it loaded earlier.
  if (auto r = checked(systemctl.run({"--user", "daemon-reload"})); !r) return r;
  return checked(systemctl.run({"--user", "enable", "--now", std::string(kTimerUnit)}));
}

std::expected<void, std::string> set_autostart_entry(bool enabled, const AutostartSeams& seams) {
  if (is_test_instance()) return {};
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(std::string("brak folderu ustawień użytkownika"));
  if (!enabled) {
    std::error_code ec;
    // Removing an entry that does not exist leaves ec clear, so disabling twice succeeds; only a
    // real failure such as a denied permission is returned.
    stdfs::remove(*entry, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
  }
  auto program = seams.program_path ? seams.program_path() : running_program();
  if (!program) return std::unexpected(std::string("brak ścieżki programu"));
  return tqv_core::fs::write_atomic(*entry, autostart_entry_text(*program));
}

void sync_autostart(bool enabled, const AutostartSeams& seams) {
  if (is_test_instance()) return;
  (void)set_autostart_task(enabled, seams);
  (void)set_autostart_entry(enabled, seams);
}

}  // namespace farlin_remote_lib
