// A restart that failed after an installation is final for that version:
// its version is kept beside update.log, and no cycle installs it (or an
// older one) again until a newer release is offered or the program has been
// started anew. Every start clears it, together with the program file the
// installation kept for putting back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace farlin_remote_lib::updater {

inline constexpr std::string_view kFailedRestartName = "restart_failed";

std::filesystem::path failed_restart_path(const std::filesystem::path& data_dir);
void record_failed_restart(const std::filesystem::path& data_dir, std::string_view version);
// The recorded version; none when no restart failed since the last start.
std::optional<std::string> failed_restart_version(const std::filesystem::path& data_dir);

// Once the start line of this run is written: the record goes, and so does
// the previous program kept beside `exe` (none: the recorded program image).
void started(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> exe = std::nullopt);

}  // namespace farlin_remote_lib::updater
