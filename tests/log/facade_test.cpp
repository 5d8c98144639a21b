/*
 * Checks the logging macros from call to sink. A capture takes the one logger slot first, and the
 * records it collects show which calls got past the maximum level.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace {

using tqv_core::log::Level;
using tqv_core::log::LevelFilter;

// Only offered to the slot, which is already taken, so none of its methods sees a record here.
class NullLogger : public tqv_core::log::Logger {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const tqv_core::log::Record&) override {}
  void flush() override {}
};

TEST(LogFacade, SlotFillsOnceAndMaxLevelGatesFormatting) {
  tqv_test::LogCapture capture;
  // The capture holds the slot; a second logger is refused.
  EXPECT_FALSE(tqv_core::log::set_logger(std::make_unique<NullLogger>()).has_value());

  TQV_INFO("tqv_core::test", "a {} b", 1);
  ASSERT_EQ(capture.count("a 1 b"), 1u);

  int formatted = 0;
  // Counts its own calls, so 0 after the Info call shows that a blocked macro does not evaluate
  // its arguments at all; the Warn call then makes it 1.
  auto costly = [&] { ++formatted; return 0; };
  tqv_core::log::set_max_level(LevelFilter::Warn);
  TQV_INFO("tqv_core::test", "{}", costly());
  EXPECT_EQ(formatted, 0);
  TQV_WARN("tqv_core::test", "{}", costly());
  EXPECT_EQ(formatted, 1);
  // Raises the level again so that Warn does not stay in force after this test.
  tqv_core::log::set_max_level(LevelFilter::Trace);
}

TEST(LogFacade, LevelTexts) {
  EXPECT_EQ(tqv_core::log::level_text(Level::Error), "ERROR");
  EXPECT_EQ(tqv_core::log::level_text(Level::Warn), "WARN");
  EXPECT_EQ(tqv_core::log::level_text(Level::Trace), "TRACE");
  EXPECT_TRUE(tqv_core::log::passes(Level::Error, LevelFilter::Error));
  EXPECT_FALSE(tqv_core::log::passes(Level::Error, LevelFilter::Off));
  EXPECT_FALSE(tqv_core::log::passes(Level::Debug, LevelFilter::Info));
}

}  // namespace
