/*
 * Builds one log line from a time, a level, a target and a message. The time is split into seconds
 * and milliseconds, and both texts pass through the escaper, so neither can add a line break to
 * the one appended last.
 */
#include "logfile/line_format.hpp"

#include <fmt/format.h>

namespace tqv_core::logfile {

WallTime wall_time_from(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned fields.
  if (since.count() < 0) return {};
  const auto ms = duration_cast<milliseconds>(since).count();
  return WallTime{static_cast<uint64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000)};
}

WallTime wall_time_now() { return wall_time_from(std::chrono::system_clock::now()); }

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole; the cast to unsigned is needed
    // for this test.
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High digit first: 0x1b gives 1, then b.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string format_line(WallTime at, log::Level level, std::string_view target, std::string_view message) {
  std::string line = fmt::format("{}.{:03} {:<5} ", at.seconds, at.millis, log::level_text(level));
  line.reserve(line.size() + target.size() + message.size() + 3);
  append_escaped(line, target);
  line += ": ";
  append_escaped(line, message);
  line.push_back('\n');
  return line;
}

}  // namespace tqv_core::logfile
