#include "webrtc/pacer.hpp"

#include <gtest/gtest.h>

using tqv_core::webrtc::Pacer;
using namespace std::chrono_literals;

// A frame's packets, all handed over at once, leave at the pace: a quarter
// over the target, never below the floor. What would wait past 600 ms goes
// at once (no delay line), and idle time is not saved up for a later burst.
TEST(Pacer, SpreadsAFrameAQuarterOverTheTarget) {
  struct Case {
    const char* name;
    double target;
    int packets;  // of 1200 bytes, handed over at once
    std::chrono::microseconds last_at;
  };
  const Case cases[] = {
      // 1.25 Mbit/s: 7.68 ms a packet.
      {"a key frame of 30 packets on a 1 Mbit/s target", 1e6, 30, 29 * 7680us},
      // The floor, 375 kbit/s: 25.6 ms a packet, 230.4 ms for nine.
      {"a 100 kbit/s target paces at the floor", 100e3, 10, 230400us},
      // 25 Mbit/s: 384 us a packet.
      {"a fast link's frame", 20e6, 100, 99 * 384us},
      // 200 packets at 7.68 ms would take 1.5 s: past 600 ms they go at once.
      {"a backlog past 600 ms", 1e6, 200, 0us},
  };
  for (const auto& c : cases) {
    Pacer p;
    p.set_target(c.target);
    const auto t0 = Pacer::Instant{} + 100s;
    Pacer::Instant last{};
    for (int i = 0; i < c.packets; ++i) last = p.reserve(t0, 1200);
    const auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::duration<double, std::micro>>(d).count(); };
    EXPECT_NEAR(us(last - t0), us(c.last_at), 2.0) << c.name;
    // Later, after a pause: the next packet goes at once.
    EXPECT_EQ(p.reserve(t0 + 10s, 1200), t0 + 10s) << c.name;
  }
}

// Lowered between two targets (the link found under the pace), the pace
// goes down at once; a higher figure is no lowering.
TEST(Pacer, ALowerTargetOnlyLowers) {
  const auto t0 = Pacer::Instant{} + 100s;
  for (const double lowered : {1e6, 20e6}) {
    Pacer p;
    p.set_target(8e6);
    p.lower_target(lowered);
    p.reserve(t0, 1200);
    // 1200 bytes at 1.25 x the lower of the two.
    const double pace = std::min(lowered, 8e6) * Pacer::kHeadroom;
    EXPECT_EQ(p.reserve(t0, 1200) - t0, std::chrono::duration_cast<Pacer::Instant::duration>(
                                             std::chrono::duration<double>(1200 * 8 / pace)))
        << lowered;
  }
}
