// The update log: every step of the update procedure and every program start
// goes to the logging facade ("aktualizacja: {}", target "app") and as one
// line "{seconds} v{version} {text}" to update.log in the "logs" folder
// beside identity.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/app_handle.hpp"

namespace farlin_remote_lib::updater {

inline constexpr std::string_view kLogTarget = "app";
inline constexpr std::string_view kUpdateLogName = "update.log";

void log_update(AppHandle& app, std::string_view text);

// The folder of update.log for this data directory.
std::filesystem::path update_log_dir(const std::filesystem::path& data_dir);
// One line of update.log. Control characters of the text are escaped as in
// the core log, so a server's text can never start a line of its own.
std::string update_log_line(std::uint64_t seconds, std::string_view version, std::string_view text);
// Whole seconds since 1970; 0 before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point at);

}  // namespace farlin_remote_lib::updater
