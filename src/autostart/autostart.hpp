// Background start: when the setting autostart is on, the program starts
// with the desktop session (an XDG autostart entry, without arguments) and a
// systemd user timer starts it with --background every 5 minutes when it is
// not running (a start while it runs ends in the single-instance handling).
// Both are switched together; test instances never touch either.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proc/run_process.hpp"

namespace farlin_remote_lib {

inline constexpr std::string_view kAutostartEntryName = "app.farlin.remote.desktop";
inline constexpr std::string_view kTimerUnit = "app.farlin.remote.timer";
inline constexpr std::string_view kServiceUnit = "app.farlin.remote.service";

struct AutostartSeams {
  // None: the absolute path of systemctl found in the usual folders.
  std::optional<std::string> systemctl;
  // None: the running program (/proc/self/exe).
  std::function<std::optional<std::filesystem::path>()> program_path;
  // None: tqv_core::proc::run_process.
  std::function<tqv_core::proc::ProcessOutcome(const tqv_core::proc::ProcessRequest&)> run;
};

// Applies the setting to both mechanisms; failures are neither reported nor
// logged (the setting stays as the user chose it). Blocks while systemctl
// runs: not on the GUI thread.
void sync_autostart(bool enabled, const AutostartSeams& seams = {});

// The timer and its service. Enabling writes both units, reloads the user
// manager and enables the timer at once; disabling disables it (its exit
// code is not examined: there may be nothing to disable) and removes the
// units. Errors: "brak ścieżki programu", the system's text when systemctl
// cannot be started, systemctl's trimmed error output when enabling fails.
std::expected<void, std::string> set_autostart_task(bool enabled, const AutostartSeams& seams = {});

// The XDG autostart entry (the desktop session's Run entry).
std::expected<void, std::string> set_autostart_entry(bool enabled, const AutostartSeams& seams = {});

// Where the files lie (under config_home), or none without one.
std::optional<std::filesystem::path> autostart_entry_path();
std::optional<std::filesystem::path> user_unit_dir();

// One argument in each file format's quoting, so that no path adds a word,
// a field code, a specifier or a variable.
std::string desktop_exec_quote(std::string_view arg);
std::string systemd_exec_quote(std::string_view arg);

std::string autostart_entry_text(const std::filesystem::path& program);
std::string service_unit_text(const std::filesystem::path& program);
std::string timer_unit_text();

}  // namespace farlin_remote_lib
