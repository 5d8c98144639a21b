// One line of the log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace tqv_core::logfile {

// Wall-clock time as the file shows it: whole seconds since the Unix epoch
// and the milliseconds within that second, truncated.
struct WallTime {
  uint64_t seconds = 0;
  uint32_t millis = 0;
};

// A time before the epoch gives 0 and 0.
WallTime wall_time_from(std::chrono::system_clock::time_point at);
WallTime wall_time_now();

// "<seconds>.<mmm> <LEVEL padded to 5> <target>: <message>\n". Control
// characters of the target and message are escaped ("\n", "\r", "\t",
// "\xNN"), so that text from outside can never start a line of its own.
std::string format_line(WallTime at, log::Level level, std::string_view target, std::string_view message);

// Appends the text with its control characters (below 0x20, and 0x7f) escaped.
void append_escaped(std::string& out, std::string_view text);

}  // namespace tqv_core::logfile
