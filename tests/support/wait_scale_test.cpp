#include "support/wait_scale.hpp"

#include <gtest/gtest.h>

namespace {

// A value that is not a plausible whole factor leaves the limits as written.
TEST(WaitScale, OnlyAWholeFactorFromOneToAHundredCounts) {
  const struct {
    const char* text;
    int scale;
  } cases[] = {
      {nullptr, 1}, {"", 1}, {"1", 1}, {"4", 4}, {"100", 100}, {"0", 1},
      {"101", 1},   {"-2", 1}, {"2.5", 1}, {"4x", 1}, {" 4", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tqv_test::parse_wait_scale(c.text), c.scale) << (c.text ? c.text : "(unset)");
}

}  // namespace
