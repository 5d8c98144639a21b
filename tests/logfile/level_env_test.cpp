/*
 * Checks how the text of TQV_LOG becomes a level filter: what follows the last "=" is compared
 * without regard to case, and a value that is not understood gives Info.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "logfile/level_env.hpp"

namespace {

using tqv_core::log::LevelFilter;
using tqv_core::logfile::level_from_value;

TEST(LogLevelFromEnv, Table) {
  struct Case {
    // Empty optional means the variable is unset, which is a different input from an empty string,
    // though both give Info.
    std::optional<std::string_view> value;
    LevelFilter want;
  };
  // The whole value must be valid UTF-8 before its end is looked at: "\xff=debug" gives Info,
  // although "debug" after the "=" would pass by itself.
  const Case cases[] = {
      {std::nullopt, LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"DEBUG", LevelFilter::Debug},
      {"TrAcE", LevelFilter::Trace},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"off", LevelFilter::Off},
      {"OFF", LevelFilter::Off},
      {"tqv_core=debug", LevelFilter::Debug},
      {"warn,tqv_core=debug", LevelFilter::Debug},
      {"tqv_core=debug,warn", LevelFilter::Info},  // after the last "=" is "debug,warn"
      {"a=b=error", LevelFilter::Error},
      {"tqv_core=", LevelFilter::Info},
      {"", LevelFilter::Info},
      {"verbose", LevelFilter::Info},
      {" debug", LevelFilter::Info},  // no trimming
      {"debug ", LevelFilter::Info},
      {"warning", LevelFilter::Info},
      {"d\xc3\xa9" "bug", LevelFilter::Info},
      {"\xff" "=debug", LevelFilter::Info},  // not UTF-8 as a whole
      {"\xc0\xaf" "=debug", LevelFilter::Info},  // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_from_value(c.value), c.want) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

TEST(LogLevelFromEnv, ReadsTheVariable) {
  ::setenv("TQV_LOG", "tqv_core=trace", 1);
  EXPECT_EQ(tqv_core::logfile::level_from_env(), LevelFilter::Trace);
  ::unsetenv("TQV_LOG");
  // With the variable removed the level falls back to Info, and no later test inherits the trace
  // setting.
  EXPECT_EQ(tqv_core::logfile::level_from_env(), LevelFilter::Info);
}

}  // namespace
