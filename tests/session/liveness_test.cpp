/*
 * Feeds a viewer watchdog with scripted times and packet counts and compares its verdict at each
 * look. The watchdog takes a changed count as a sign of life and measures silence from the look
 * that last saw one. A long enough silence first releases the input and later ends the session,
 * each reported once.
 */
#include "session/liveness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using tqv_core::session::LivenessLimits;
using tqv_core::session::ViewerLiveness;
using namespace std::chrono_literals;
using V = ViewerLiveness::Verdict;

namespace {

const ViewerLiveness::Instant t0{std::chrono::seconds(1000)};

// An empty inbound means the link cannot count packets; 0 means it can, but none has arrived yet.
// Neither starts the watch.
struct Look {
  std::chrono::milliseconds at;
  std::optional<std::uint64_t> inbound;
  V want;
};

}  // namespace

// Each row is one look of the once-a-second tick: time since t0, the link's
// packet count then, and the verdict.
TEST(ViewerLiveness, SilenceReleasesThenEnds) {
  // Both limits are inclusive and run from the last change of the count. In the outage case the
  // count changes at 7000 ms, so release comes at 12000 and the end at 27000. A look that is
  // already past both limits gives Gone without a release before it, as at 81000 ms. In the
  // backwards case the silence still counts from 30000 ms, so 34000 is only 4 s and 50000 is the
  // end.
  const LivenessLimits limits{5000ms, 20000ms};
  const std::vector<std::pair<const char*, std::vector<Look>>> cases = {
      {"a steady viewer stays",
       {{0ms, 10, V::Alive}, {1000ms, 12, V::Alive}, {30000ms, 13, V::Alive}, {60000ms, 20, V::Alive}}},
      {"silence: release at 5 s, once; gone at 20 s, once",
       {{0ms, 10, V::Alive},
        {4999ms, 10, V::Alive},
        {5000ms, 10, V::ReleaseInput},
        {6000ms, 10, V::Alive},
        {19999ms, 10, V::Alive},
        {20000ms, 10, V::Gone},
        {21000ms, 10, V::Alive},
        {22000ms, 11, V::Alive}}},
      {"a short outage heals: the silence starts over and may release again",
       {{0ms, 10, V::Alive},
        {6000ms, 10, V::ReleaseInput},
        {7000ms, 11, V::Alive},
        {11999ms, 11, V::Alive},
        {12000ms, 11, V::ReleaseInput},
        {13000ms, 11, V::Alive},
        {26000ms, 11, V::Alive},
        {27000ms, 11, V::Gone}}},
      {"nothing received yet: no watch (connecting is the stack's to fail)",
       {{0ms, 0, V::Alive}, {60000ms, 0, V::Alive}, {61000ms, 1, V::Alive}, {81000ms, 1, V::Gone}}},
      {"a link that cannot count is never taken for gone",
       {{0ms, std::nullopt, V::Alive}, {60000ms, std::nullopt, V::Alive}}},
      {"a clock that runs backwards is no silence",
       {{30000ms, 5, V::Alive}, {0ms, 5, V::Alive}, {34000ms, 5, V::Alive}, {50000ms, 5, V::Gone}}},
  };
  for (const auto& [name, looks] : cases) {
    // A new object for each case, because the last count and the verdicts already given carry over
    // from look to look.
    ViewerLiveness live(limits);
    for (const auto& look : looks) {
      EXPECT_EQ(live.observe(t0 + look.at, look.inbound), look.want) << name << " at " << look.at.count() << " ms";
    }
  }
}

// Guards the default limits: changing them beyond these bounds breaks the promises made to
// viewers.
TEST(ViewerLiveness, DefaultsReleaseWithinTenSecondsAndEndWithinForty) {
  const LivenessLimits limits;
  EXPECT_LE(limits.release_after, 10s);
  EXPECT_LT(limits.release_after, limits.end_after);
  // The tick looks once a second: an end within 40 s of the last packet.
  EXPECT_LE(limits.end_after + 1s, 40s);
  // A link that heals within a few seconds keeps its session.
  EXPECT_GE(limits.end_after, 10s);
}

TEST(ViewerLiveness, SilentFor) {
  ViewerLiveness live;
  EXPECT_EQ(live.silent_for(t0), std::nullopt);
  live.observe(t0, 3);
  EXPECT_EQ(live.silent_for(t0 + 2500ms), 2500ms);
  // A time before the last packet is clamped to zero and never gives a negative silence.
  EXPECT_EQ(live.silent_for(t0 - 1s), 0ms);
}
