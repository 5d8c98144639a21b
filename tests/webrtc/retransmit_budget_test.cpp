#include "webrtc/retransmit_budget.hpp"

#include <gtest/gtest.h>

using tqv_core::webrtc::RetransmitBudget;
using namespace std::chrono_literals;

namespace {

// Requests at `per_second` a second for `seconds`, the ones let through.
int granted(RetransmitBudget& b, RetransmitBudget::Instant& now, int per_second, int seconds) {
  int n = 0;
  for (int i = 0; i < per_second * seconds; ++i) {
    now += std::chrono::microseconds(1'000'000 / per_second);
    if (b.take(now)) ++n;
  }
  return n;
}

}  // namespace

// A NACK storm gets a tenth of the target, whatever the rate of requests;
// a few requests a second on a clean fast link all pass.
TEST(RetransmitBudget, ATenthOfTheTargetOnTop) {
  struct Case {
    const char* name;
    double target;
    int requests_per_second;
    int want_min, want_max;  // granted over 10 s
  };
  // A tenth of 1 Mbit/s is about 10 packets of 1200 bytes a second.
  const Case cases[] = {
      {"a storm on a 1 Mbit/s target", 1e6, 1000, 100, 110 + 6},
      {"a storm on a 300 kbit/s target", 300e3, 1000, 30, 31 + 4},
      {"a storm on an 8 Mbit/s target", 8e6, 2000, 833, 833 + 417},
      {"a clean link's few losses", 8e6, 20, 200, 200},
  };
  for (const auto& c : cases) {
    auto now = RetransmitBudget::Instant{} + 100s;
    RetransmitBudget b(now);
    b.set_target(c.target);
    const int n = granted(b, now, c.requests_per_second, 10);
    EXPECT_GE(n, c.want_min) << c.name;
    EXPECT_LE(n, c.want_max) << c.name;
    EXPECT_EQ(b.refused(), static_cast<std::uint64_t>(c.requests_per_second * 10 - n)) << c.name;
  }
}

TEST(RetransmitBudget, ALowerTargetEmptiesAFullBucketAtOnce) {
  auto now = RetransmitBudget::Instant{} + 100s;
  RetransmitBudget b(now);
  b.set_target(16e6);
  now += 2s;
  b.set_target(300e3);
  // What the smaller bucket holds, four packets, and no more.
  int n = 0;
  for (int i = 0; i < 100; ++i) n += b.take(now) ? 1 : 0;
  EXPECT_EQ(n, 4);
  // A clock that ran backwards gives nothing.
  EXPECT_FALSE(b.take(now - 10s));
}
