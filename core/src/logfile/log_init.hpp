// Installing the log file sink at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logfile/repeat_limit.hpp"

namespace tqv_core::logfile {

inline constexpr std::string_view kLogFileName = "tqv.log";
inline constexpr std::string_view kTarget = "tqv_core::logfile";

// The default log folder: "logs" in the product's folder (fs/known_folders),
// or none when no absolute home folder is known. Creates nothing.
std::optional<std::filesystem::path> log_dir();

// Creates the folder, installs the file sink at the TQV_LOG level in the
// process's logger slot, sets the facade's maximum level and logs the start
// line. Returns the log file's path, or an error text when the folder cannot
// be created or a logger is installed already (the first stays in place).
// `repeats` bounds the lines of one kind (see RepeatLimit).
std::expected<std::filesystem::path, std::string> log_init(const std::filesystem::path& dir,
                                                           RepeatLimit::Limits repeats = {});

}  // namespace tqv_core::logfile
