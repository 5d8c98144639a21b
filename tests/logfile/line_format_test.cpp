/*
 * Checks the text of one log line and the split of a clock reading into seconds and milliseconds,
 * which together make the stamp at the line's start.
 */
#include <gtest/gtest.h>

#include <regex>

#include "logfile/line_format.hpp"

namespace {

using tqv_core::log::Level;
using namespace tqv_core::logfile;

TEST(LogLine, FormatTable) {
  struct Case {
    WallTime at;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view want;
  };
  // Milliseconds are padded to three digits and the level name to five characters, so {5, 7} with
  // Warn starts "5.007 WARN  ". Control characters are escaped in the target as well as in the
  // message, but a plain backslash stays single. The explicit length 11 keeps the zero byte and
  // the "z" after it, which a view made from the bare literal would lose.
  const Case cases[] = {
      {{1700000000, 42}, Level::Info, "tqv_core::logfile", "tqv-core 0.1.0 start (linux x86_64)",
       "1700000000.042 INFO  tqv_core::logfile: tqv-core 0.1.0 start (linux x86_64)\n"},
      {{5, 7}, Level::Warn, "t", "m", "5.007 WARN  t: m\n"},
      {{0, 0}, Level::Error, "t", "m", "0.000 ERROR t: m\n"},
      {{1, 999}, Level::Debug, "t", "", "1.999 DEBUG t: \n"},
      {{18446744073709551615ull, 100}, Level::Trace, "a::b", "x: y", "18446744073709551615.100 TRACE a::b: x: y\n"},
      // Text from outside cannot start a forged line.
      {{1, 1}, Level::Info, "t", "evil\n1.000 ERROR tqv_core::host: forged\r",
       "1.001 INFO  t: evil\\n1.000 ERROR tqv_core::host: forged\\r\n"},
      {{1, 1}, Level::Info, "t", std::string_view("a\tb\x1b[31m\x7f\0z", 11),
       "1.001 INFO  t: a\\tb\\x1b[31m\\x7f\\x00z\n"},
      {{1, 1}, Level::Info, "ta\nrget", "zażółć C:\\dir", "1.001 INFO  ta\\nrget: zażółć C:\\dir\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.at, c.level, c.target, c.message), c.want);
  }
}

TEST(LogLine, WallTime) {
  using namespace std::chrono;
  const auto epoch = system_clock::time_point{};
  // 7999 microseconds are 7.999 ms; the rest is cut off, not rounded, so millis is 7.
  auto at = wall_time_from(epoch + seconds(12) + microseconds(7999));
  EXPECT_EQ(at.seconds, 12u);
  EXPECT_EQ(at.millis, 7u);
  // A time before the epoch has no unsigned form and is held at 0.000.
  at = wall_time_from(epoch - milliseconds(1));
  EXPECT_EQ(at.seconds, 0u);
  EXPECT_EQ(at.millis, 0u);
  const auto now = wall_time_now();
  EXPECT_GT(now.seconds, 1'600'000'000u);
  EXPECT_LT(now.millis, 1000u);
}

}  // namespace
