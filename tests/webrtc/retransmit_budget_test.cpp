#include "webrtc/retransmit_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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
  // Lowered to more than the target in force, nothing changes.
  now += 10s;
  b.lower_target(16e6);
  n = 0;
  for (int i = 0; i < 100; ++i) n += b.take(now) ? 1 : 0;
  EXPECT_EQ(n, 4);
}

TEST(SentPackets, KeyFramesOpenWithTheirParameterSetsOrTheirSlicesFirstPiece) {
  using tqv_core::webrtc::opens_key_frame;
  struct Case {
    std::vector<std::uint8_t> payload;
    bool want;
  };
  const Case cases[] = {
      {{0x67, 0x42}, true},                    // SPS alone
      {{0x78, 0x00, 0x0A, 0x67, 0x42}, true},  // STAP-A with the SPS first
      {{0x78, 0x00, 0x0A, 0x68, 0xCE}, false},  // STAP-A of something else
      {{0x65, 0x88}, true},                    // an IDR slice whole
      {{0x7C, 0x85, 0x00}, true},              // FU-A: the first piece of an IDR slice
      {{0x7C, 0x45, 0x00}, false},             // FU-A: its last piece
      {{0x7C, 0x81, 0x00}, false},             // FU-A: a delta slice
      {{0x41, 0x9A}, false},                   // a delta slice whole
      {{}, false},
      {{0x78, 0x00}, false},                   // a cut aggregate
  };
  for (const auto& c : cases) EXPECT_EQ(opens_key_frame(c.payload), c.want) << testing::PrintToString(c.payload);
}

// A request is worth sending for a packet still in the sender's window and
// not before the newest key frame; one never seen, or overwritten by a
// later packet of the same slot, is not.
TEST(SentPackets, OnlyPacketsInTheWindowAndFromTheNewestKeyFrameOn) {
  using tqv_core::webrtc::SentPackets;
  SentPackets sent;
  auto t = SentPackets::Instant{} + 100s;
  const auto window = 600ms;
  // A key frame at 65530..65533 (parameter sets and slice share their
  // time), deltas after it across the wrap of the sequence numbers.
  sent.sent(65530, 1000, true, t);
  sent.sent(65531, 1000, true, t);
  sent.sent(65532, 1000, false, t);
  sent.sent(65533, 1000, false, t);
  for (std::uint16_t s = 65534; s != 4; ++s) sent.sent(s, 4000, false, t + 40ms);
  t += 100ms;
  EXPECT_TRUE(sent.worth_sending(65530, t, window));
  EXPECT_TRUE(sent.worth_sending(65532, t, window));
  EXPECT_TRUE(sent.worth_sending(2, t, window));
  EXPECT_FALSE(sent.worth_sending(7, t, window));      // never sent
  EXPECT_FALSE(sent.worth_sending(65529, t, window));  // never sent (and before the key frame)
  // Older than the window: not sent again, but the picture still needs it.
  EXPECT_FALSE(sent.worth_sending(65530, t + 600ms, window));
  EXPECT_TRUE(sent.needed(65530));
  EXPECT_TRUE(sent.worth_sending(2, t + 540ms, window));
  EXPECT_FALSE(sent.needed(7));
  // A new key frame: what came before it is worth nothing.
  sent.sent(4, 7000, true, t);
  sent.sent(5, 7000, false, t);
  EXPECT_FALSE(sent.worth_sending(3, t, window));
  EXPECT_FALSE(sent.worth_sending(65532, t, window));
  EXPECT_FALSE(sent.needed(3));
  EXPECT_TRUE(sent.needed(5));
  EXPECT_TRUE(sent.worth_sending(4, t, window));
  EXPECT_TRUE(sent.worth_sending(5, t, window));
  // A slot taken by a later packet (4096 on): the old number is gone.
  for (std::uint32_t s = 6; s < 6 + 4096; ++s) sent.sent(static_cast<std::uint16_t>(s), 9000, false, t);
  EXPECT_FALSE(sent.worth_sending(4, t, window));
  EXPECT_FALSE(sent.needed(4));
  EXPECT_TRUE(sent.worth_sending(4100, t, window));
}

// A storm of refused requests asks for one key frame, not one each; one
// that goes on (the repairs lost too) asks ever more rarely, and after a
// quiet spell a refusal asks at once again.
TEST(KeyRepair, OneKeyFrameForAStormAndFewerWhileItGoesOn) {
  using tqv_core::webrtc::KeyRepair;
  KeyRepair repair;
  const auto start = KeyRepair::Instant{} + 100s;
  auto t = start;
  std::vector<long> asked;  // ms from the start
  for (int i = 0; i < 20'000; ++i) {  // a refusal a millisecond for 20 s
    if (repair.due(t)) asked.push_back(static_cast<long>((t - start) / 1ms));
    t += 1ms;
  }
  EXPECT_EQ(asked, (std::vector<long>{0, 1000, 3000, 7000, 15000}));
  // 16 s without a refusal: the gap is a second again.
  t += 16s;
  EXPECT_TRUE(repair.due(t));
  EXPECT_FALSE(repair.due(t + 999ms));
  EXPECT_TRUE(repair.due(t + 1s));
  // A clock that went back does not hold it for good.
  EXPECT_TRUE(repair.due(t - 10s));
  EXPECT_FALSE(repair.due(t - 10s + 999ms));
}
