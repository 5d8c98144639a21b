// The log level chosen through the TQV_LOG environment variable.
#pragma once

#include <optional>
#include <string_view>

#include "log/log.hpp"

namespace tqv_core::logfile {

inline constexpr const char* kLevelEnvVar = "TQV_LOG";

// The filter named by a TQV_LOG value: the part after the last "=" (the whole
// value without one), matched against the level names ignoring ASCII case.
// An unset value, text that is not valid UTF-8, or anything that names no
// level gives info.
log::LevelFilter level_from_value(std::optional<std::string_view> value);

// The same, for the process's current TQV_LOG.
log::LevelFilter level_from_env();

}  // namespace tqv_core::logfile
