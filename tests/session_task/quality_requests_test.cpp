// The viewer's quality requests held back until they settle.
#include <gtest/gtest.h>

#include "session/task/quality_requests.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using Mode = records::QualityMode;

namespace {

// A fresh QualityRequests already has this default request in force: the first script offers it at
// 0 and 1000 ms and gets nothing back.
const Request kAuto{};
const Request kSpeed{Mode::Speed, std::nullopt, std::nullopt, std::nullopt};
const Request kBest{Mode::Best, std::nullopt, std::nullopt, std::nullopt};
const Request kSpeed20{Mode::Speed, 20, std::nullopt, std::nullopt};

// Shows an absent request as "-", so that absent and present results compare as plain text and a
// failure prints both sides.
std::string name(const std::optional<Request>& r) { return r ? request_debug(*r) : "-"; }

}  // namespace

TEST(QualityRequests, ABurstIsAppliedAsItsNewestRequestOnceSettled) {
  struct Step {
    int at_ms;
    std::optional<Request> offer;  // none: only a look for a due request
    std::optional<Request> applied;
  };
  struct Script {
    const char* name;
    std::vector<Step> steps;
  };
  // State carries over from step to step, so the times within a script must not go back. In the
  // burst the newest offer comes at 30 ms: 279 ms yields nothing, 30 + 250 = 280 ms yields kBest,
  // once. With offers held at 100, 300 and 500 ms the wait ends at 750, not at 350.
  const Script scripts[] = {
      {"what is in force changes nothing", {{0, kAuto, std::nullopt}, {1000, kAuto, std::nullopt}, {2000, {}, {}}}},
      {"one request goes at once", {{0, kSpeed, kSpeed}, {10, kSpeed, std::nullopt}, {1000, {}, {}}}},
      {"a burst: the first at once, the newest once 250 ms passed without another",
       {{0, kSpeed, kSpeed},
        {10, kBest, {}},
        {20, kSpeed20, {}},
        {30, kBest, {}},
        {279, {}, {}},
        {280, {}, kBest},
        {281, {}, {}},
        {2000, {}, {}}}},
      {"a burst that comes back to what is in force applies nothing more",
       {{0, kSpeed, kSpeed}, {10, kBest, {}}, {20, kSpeed, {}}, {1000, {}, {}}}},
      {"each request in the burst restarts the wait",
       {{0, kSpeed, kSpeed}, {100, kBest, {}}, {300, kAuto, {}}, {500, kBest, {}}, {700, {}, {}}, {750, {}, kBest}}},
      {"after a quiet spell the next request goes at once again",
       {{0, kSpeed, kSpeed}, {100, kBest, {}}, {350, {}, kBest}, {600, kSpeed20, kSpeed20}}},
      {"a waiting request the tick has not taken yet is replaced by one after the quiet",
       {{0, kSpeed, kSpeed}, {100, kBest, {}}, {400, kAuto, kAuto}, {1000, {}, {}}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    QualityRequests requests;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (const auto& step : script.steps) {
      const auto now = t0 + std::chrono::milliseconds(step.at_ms);
      // Either call may hand back a request to apply: offer when it goes at once, take_due when a
      // held one has settled.
      const auto got = step.offer ? requests.offer(*step.offer, now) : requests.take_due(now);
      EXPECT_EQ(name(got), name(step.applied)) << "at " << step.at_ms << " ms";
    }
  }
}

TEST(QualityRequests, TheWaitEndsWhenTheNewestSettles) {
  QualityRequests requests;
  // The hour keeps t0 - 5s above the clock's epoch.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(requests.due_at(), std::nullopt);
  ASSERT_TRUE(requests.offer(kSpeed, t0));
  EXPECT_EQ(requests.due_at(), std::nullopt);
  EXPECT_FALSE(requests.offer(kBest, t0 + 10ms));
  EXPECT_FALSE(requests.offer(kSpeed20, t0 + 40ms));
  // Counted from the offer at 40 ms; the one at 10 ms no longer matters.
  EXPECT_EQ(requests.due_at(), t0 + 40ms + kQualitySettle);
  // A clock that ran backwards is a burst, not a quiet spell.
  EXPECT_FALSE(requests.offer(kBest, t0 - 5s));
  // kBest came last, though with the earliest time, so it has replaced kSpeed20; taking it ends
  // the wait.
  EXPECT_EQ(name(requests.take_due(t0 + 1s)), name(kBest));
  EXPECT_EQ(requests.due_at(), std::nullopt);
}
