#include "session/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/fake/fake_platform.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using records::QualityMode;

namespace {

const Instant t0 = Instant{} + 1000s;

BitrateEstimate estimate(double target, double loss = 0, std::optional<double> rtt = 20) {
  return BitrateEstimate{rtt, target, loss};
}

Request request(QualityMode mode, std::optional<std::uint32_t> max_fps = {}, std::optional<std::uint32_t> max_bitrate = {},
                std::optional<double> scale = {}) {
  return Request{mode, max_fps, max_bitrate, scale};
}

}  // namespace

TEST(BitrateEstimator, StartTargetFollowsTheDisplayWithinSixToSixteenMegabits) {
  EXPECT_DOUBLE_EQ(BitrateEstimator(1280, 720).target, 6'000'000);
  EXPECT_DOUBLE_EQ(BitrateEstimator(1920, 1080).target, 1920 * 1080 * 3.5);
  EXPECT_DOUBLE_EQ(BitrateEstimator(3840, 2160).target, 16'000'000);
}

TEST(BitrateEstimator, CleanReportsGrowByTheTimeBetweenThemAndNoReportNeverGrows) {
  BitrateEstimator e(1280, 720);
  EXPECT_DOUBLE_EQ(e.update(t0, false, 0, {}).target, 6'000'000);  // first update without a report
  EXPECT_DOUBLE_EQ(e.update(t0 + 1s, true, 0, 20).target, 6'000'000 * 1.15);
  EXPECT_DOUBLE_EQ(e.update(t0 + 6s, true, 0, 20).target, 6'000'000 * 1.15 * 1.15 * 1.15);  // 5 s: only 1.15^2
  const double before = e.target;
  EXPECT_DOUBLE_EQ(e.update(t0 + 7s, false, 0, {}).target, before);
  // A clock that ran backwards counts as 0.1 s.
  EXPECT_NEAR(e.update(t0 + 5s, true, 0, 20).target, before * std::pow(1.15, 0.1), 1e-6);
  for (int i = 0; i < 40; ++i) e.update(t0 + 8s + std::chrono::seconds(i), true, 0, 20);
  EXPECT_DOUBLE_EQ(e.target, 20'000'000);
}

// What got through an overloaded path bounds the target at once: a target
// far above a slow link's rate comes down in one report, not by 30 % a
// second. With lighter loss, a queue, or without a report it does nothing.
TEST(BitrateEstimator, DeliveredRateBoundsACongestedTarget) {
  struct Case {
    const char* name;
    double loss;
    double rtt;  // of the second report; the first has 30
    std::optional<double> delivered;
    double want;  // the target after the second report, from 1920 x 1080 x 3.5
  };
  const double start = 1920 * 1080 * 3.5;
  const Case cases[] = {
      {"heavy loss on a 1 Mbit/s link", 0.85, 30, 1e6, 850'000},
      {"loss above 10 % with delivery above the rule's target", 0.2, 30, 50e6, start * 0.7},
      {"loss of 6 % says nothing of the rate", 0.06, 30, 1e6, start * 0.85},
      {"loss of 10 % neither", 0.1, 30, 1e6, start * 0.85},
      {"nor a queue (rtt 200 ms above its minimum) without loss", 0, 230, 2e6, start},
      {"no delivery figure", 0.85, 30, std::nullopt, start * 0.7},
      {"nothing delivered counts as unknown", 0.85, 30, 0.0, start * 0.7},
      {"never below the floor", 0.9, 30, 100'000, 300'000},
  };
  for (const auto& c : cases) {
    BitrateEstimator e(1920, 1080);
    e.update(t0, true, 0, 30, c.delivered);  // clean: grows, the delivered figure plays no part
    e.target = start;
    EXPECT_DOUBLE_EQ(e.update(t0 + 1s, true, c.loss, c.rtt, c.delivered).target, c.want) << c.name;
  }
  // Without a report nothing changes, a figure or not.
  BitrateEstimator e(1920, 1080);
  e.update(t0, false, 0, {});
  EXPECT_DOUBLE_EQ(e.update(t0 + 1s, false, 0.5, {}, 1e6).target, start);
}

// The viewer's transport-wide feedback in place of a receiver report: its
// loss goes through the loss rows, a window in which less arrived than was
// sent holds the target, and a link at its rate (a tenth of the window lost,
// or under 92 % of it arriving) bounds the target just under what arrived.
TEST(BitrateEstimator, TransportFeedbackStandsForTheReportAndBoundsAFullLink) {
  struct Case {
    const char* name;
    LinkFeedback link;
    double want;  // from a target of 8 Mbit/s, a second after the last update
  };
  const Case cases[] = {
      {"a clean window grows", {6e6, 6e6, 0, 1}, 8e6 * 1.15},
      {"heavy loss on a 1 Mbit/s link", {8e6, 1e6, 0.85, 1}, 850'000},
      {"a queue filling without loss yet", {6e6, 4e6, 0, 1}, 3'400'000},
      {"95 % arriving holds", {6e6, 5.7e6, 0, 1}, 8e6},
      {"loss of 3 % holds", {6e6, 6e6, 0.03, 1}, 8e6},
      {"loss of 6 % is the 15 % row", {6e6, 5.9e6, 0.06, 1}, 8e6 * 0.85},
      {"loss of 10 % is the 15 % row, no bound", {6e6, 5.9e6, 0.1, 1}, 8e6 * 0.85},
      {"heavy loss while the old rate's queue drains: the bound, not the 30 % cut", {2e6, 9e6, 0.4, 1},
       9e6 * 0.85},
      {"nothing arrived: the 30 % cut, no figure to bound by", {6e6, 0, 1, 1}, 8e6 * 0.7},
      {"never above the target before", {30e6, 20e6, 0.5, 1}, 8e6},
      {"never below the floor", {2e6, 100'000, 0.9, 1}, 300'000},
  };
  for (const auto& c : cases) {
    BitrateEstimator e(1920, 1080);
    e.update(t0, false, 0, {});
    e.target = 8e6;
    EXPECT_DOUBLE_EQ(e.update_from_link(t0 + 1s, c.link, 20).target, c.want) << c.name;
  }
}

namespace {

// An estimator for 1280x720 fed the viewer's feedback one window a second
// (round trip 20 ms).
struct LinkSteps {
  BitrateEstimator e{1280, 720};
  Instant t = t0;
  LinkSteps() { e.update(t, false, 0, {}); }
  BitrateEstimate at(const LinkFeedback& link) {
    t += 1s;
    return e.update_from_link(t, link, 20);
  }
};

}  // namespace

// A link slower than the lowest target: the target stays at the floor and
// the pump gets a send limit just under what arrived. It holds for 20 s after
// the last window at the link's rate (a probe above the link loses pictures);
// then clean windows grow it as they would the target, and it goes once it
// reaches the floor. A link at its rate above the floor has none.
TEST(BitrateEstimator, ALinkUnderTheLowestTargetGetsASendLimit) {
  LinkSteps steps;
  auto& [e, t] = steps;
  const auto at = [&](LinkFeedback link) { return steps.at(link); };
  // 1.3 Mbit/s sent into a 280 kbit/s link.
  auto r = at({1.3e6, 280'000, 0.78, 1});
  EXPECT_DOUBLE_EQ(r.target, 300'000);
  EXPECT_DOUBLE_EQ(r.send_limit, 280'000 * 0.85);
  // Still over it (the queue drains): the limit follows what arrived.
  r = at({400'000, 260'000, 0.3, 2});
  EXPECT_DOUBLE_EQ(r.send_limit, 260'000 * 0.85);
  // Light loss holds it, and so do clean windows for 20 s after the last
  // window at the link's rate.
  const Instant found = t;
  r = at({230'000, 225'000, 0.03, 3});
  EXPECT_DOUBLE_EQ(r.send_limit, 260'000 * 0.85);
  std::uint64_t n = 4;
  while (t + 1s < found + 20s) {
    r = at({221'000, 221'000, 0, n++});
    ASSERT_DOUBLE_EQ(r.send_limit, 260'000 * 0.85) << std::chrono::duration<double>(t - found).count();
  }
  // Then a clean window grows it by 15 %.
  r = at({221'000, 221'000, 0, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 260'000 * 0.85 * 1.15);
  EXPECT_DOUBLE_EQ(r.target, 300'000);  // held while the limit is in force
  r = at({254'000, 254'000, 0, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 260'000 * 0.85 * 1.15 * 1.15);
  // A window at the link's rate again sets it anew and holds it anew.
  r = at({292'000, 240'000, 0.15, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 240'000 * 0.85);
  r = at({204'000, 204'000, 0, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 240'000 * 0.85);
  t += 20s;
  r = at({204'000, 204'000, 0, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 240'000 * 0.85 * std::pow(1.15, 2.0));  // growth counts 2 s at most
  // Up to the floor: gone, and the target grows from the floor.
  r = at({270'000, 270'000, 0, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 0);
  EXPECT_DOUBLE_EQ(r.target, 300'000 * 1.15);
  // A link at its rate above the floor bounds the target, not what is sent.
  const double before = e.target;
  r = at({2e6, 800'000, 0.6, n++});
  EXPECT_DOUBLE_EQ(r.send_limit, 0);
  EXPECT_DOUBLE_EQ(r.target, before);  // 85 % of what arrived is above it: held
  // Nothing arrived at all: no figure for a limit.
  BitrateEstimator cut(1280, 720);
  cut.update(t0, false, 0, {});
  EXPECT_DOUBLE_EQ(cut.update_from_link(t0 + 1s, {1e6, 0, 1, 1}, 20).send_limit, 0);
  // A very slow link: the limit stays where a frame still goes now and then.
  EXPECT_DOUBLE_EQ(cut.update_from_link(t0 + 2s, {1e6, 20'000, 0.98, 2}, 20).send_limit, 60'000);
}

// A window that finds the link at its rate by lost packets: for 20 s the
// target grows no higher than 85 % of what arrived in it (each probe above
// the link loses pictures); a target under that grows up to it; then the
// probing goes on.
TEST(BitrateEstimator, AfterTheLinkWasFoundAtItsRateTheTargetStaysUnderItFor20Seconds) {
  LinkSteps steps;
  auto& [e, t] = steps;
  const auto at = [&](LinkFeedback link) { return steps.at(link); };
  auto r = at({8e6, 1e6, 0.5, 1});
  EXPECT_DOUBLE_EQ(r.target, 850'000);
  const Instant found = t;
  std::uint64_t n = 2;
  while (t + 1s < found + 20s) {
    r = at({850'000, 850'000, 0, n++});
    ASSERT_DOUBLE_EQ(r.target, 850'000) << std::chrono::duration<double>(t - found).count();
  }
  r = at({850'000, 850'000, 0, n++});
  EXPECT_DOUBLE_EQ(r.target, 850'000 * 1.15);
  // A window with a queue and no loss holds the target, and sets no rate.
  r = at({1.45e6, 1.3e6, 0.0, n++});
  EXPECT_DOUBLE_EQ(r.target, 850'000 * 1.15);
  r = at({1e6, 1e6, 0, n++});
  EXPECT_DOUBLE_EQ(r.target, 850'000 * 1.15 * 1.15);
  // Found again by lost packets at a higher rate: the target goes under it.
  r = at({1.6e6, 1.3e6, 0.05, n++});
  EXPECT_DOUBLE_EQ(r.target, 1.3e6 * 0.85);
  // Lowered by a receiver report's loss, it grows back up to that and no further.
  t += 1s;
  r = e.update(t, true, 0.08, 20);
  EXPECT_DOUBLE_EQ(r.target, 1.3e6 * 0.85 * 0.85);
  r = at({1e6, 1e6, 0, n++});
  EXPECT_DOUBLE_EQ(r.target, 1.3e6 * 0.85 * 0.85 * 1.15);
  r = at({1e6, 1e6, 0, n++});
  EXPECT_DOUBLE_EQ(r.target, 1.3e6 * 0.85);
  // Receiver reports alone hold it as well.
  t += 1s;
  r = e.update(t, true, 0, 20);
  EXPECT_DOUBLE_EQ(r.target, 1.3e6 * 0.85);
}

// The window that finds the link at its rate spans the step down: what
// arrived in it is partly the rate before. A queue in a later window of the
// hold lowers the rate found, and the target grows no higher than under it.
TEST(BitrateEstimator, AQueueWithinTheHoldLowersTheRateFound) {
  LinkSteps steps;
  const auto at = [&](LinkFeedback link) { return steps.at(link); };
  auto r = at({8e6, 1.42e6, 0.66, 1});  // half a second of it at 100 Mbit/s
  EXPECT_DOUBLE_EQ(r.target, 1.42e6 * 0.85);
  r = at({1.2e6, 950'000, 0, 2});  // the 1 Mbit/s link's queue
  EXPECT_DOUBLE_EQ(r.target, 950'000 * 0.85);
  for (std::uint64_t n = 3; n < 10; ++n) {
    r = at({800'000, 800'000, 0, n});
    ASSERT_DOUBLE_EQ(r.target, 950'000 * 0.85) << n;
  }
  // A queue that finds more than the rate found does not raise it.
  r = at({1.1e6, 1e6, 0, 10});
  EXPECT_DOUBLE_EQ(r.target, 950'000 * 0.85);
  r = at({800'000, 800'000, 0, 11});
  EXPECT_DOUBLE_EQ(r.target, 950'000 * 0.85);
}

// A window between two looks that lost a tenth or more bounds the target as
// the newest window would, and holds it: the pump already went under it.
// One under the lowest target gives a send limit.
TEST(BitrateEstimator, AWindowThatLostATenthSinceTheLastLookBoundsTheTarget) {
  LinkSteps steps;
  const auto at = [&](LinkFeedback link) { return steps.at(link); };
  auto r = at({6e6, 5.9e6, 0, 1, 950'000});  // the newest window is clean
  EXPECT_DOUBLE_EQ(r.target, 950'000 * 0.85);
  for (std::uint64_t n = 2; n < 10; ++n) {
    r = at({800'000, 800'000, 0, n});
    ASSERT_DOUBLE_EQ(r.target, 950'000 * 0.85) << n;
  }
  // The newest at its rate and lower still: the lower of the two.
  r = at({1e6, 700'000, 0.3, 10, 900'000});
  EXPECT_DOUBLE_EQ(r.target, 700'000 * 0.85);
  // Under the lowest target: a send limit.
  r = at({400'000, 390'000, 0, 11, 200'000});
  EXPECT_DOUBLE_EQ(r.send_limit, 200'000 * 0.85);
  EXPECT_DOUBLE_EQ(r.target, 300'000);
}

// Only a window that holds enough packets, and lost them to a link given
// more than it carries, finds the link's rate: one lost packet of the
// handful a slow window holds, or a window in which the link drained its
// queue (what arrived came faster than it was sent), sets no rate to hold
// to and no send limit. From a target of 1 Mbit/s; the next clean window
// grows it as if nothing had been found.
TEST(BitrateEstimator, AWindowOfAFewPacketsOrOfADrainingQueueFindsNoRate) {
  struct Case {
    const char* name;
    LinkFeedback link;
    bool finds;
  };
  const Case cases[] = {
      {"one lost of a handful, what arrived faster", {112'000, 424'000, 0.25, 1}, false},
      {"one lost of a handful, what arrived slower", {150'000, 120'000, 0.2, 1}, false},
      {"the old rate's queue draining", {624'000, 897'000, 0.5, 1}, false},
      {"a backlog the viewer read at once", {8.6e6, 16.2e6, 0.42, 1}, false},
      {"a handful of packets with a queue", {200'000, 120'000, 0, 1}, false},
      {"a step down", {5.96e6, 940'000, 0.85, 1}, true},
      {"a step down just after a pause in the feedback", {5.96e6, 940'000, 0.85, 1, 0, false}, false},
      {"a queue just after a pause in the feedback", {2e6, 1.2e6, 0, 1, 0, false}, false},
      {"a link at its rate, two packets lost", {400'000, 260'000, 0.3, 1}, true},
  };
  for (const auto& c : cases) {
    LinkSteps steps;
    steps.e.target = 1e6;
    const auto first = steps.at(c.link);
    EXPECT_EQ(first.send_limit > 0, c.finds && c.link.received * 0.85 < 300'000) << c.name;
    EXPECT_EQ(steps.e.found_rate > 0, c.finds) << c.name;
    const double after = first.send_limit > 0 ? 300'000 : first.target;
    const auto next = steps.at({after, after, 0, 2});
    if (c.finds) {
      EXPECT_LE(next.target, std::max(c.link.received * 0.85, 300'000.0)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(next.send_limit, 0) << c.name;
      EXPECT_DOUBLE_EQ(next.target, std::max(after * 1.15, 300'000.0)) << c.name;
    }
  }
}

// Feedback every 100 ms is settled; after a pause of over half a second the
// windows of the next second are not, and then they are again.
TEST(FeedbackPause, TheSecondAfterAPauseIsUnsettled) {
  FeedbackPause pause;
  auto t = FeedbackPause::Clock::time_point{} + 100s;
  EXPECT_TRUE(pause.settled(t));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pause.settled(t += 100ms)) << i;
  EXPECT_TRUE(pause.settled(t += 500ms));  // half a second is no pause yet
  EXPECT_FALSE(pause.settled(t += 700ms));
  const auto resumed = t;
  while (t + 100ms < resumed + 1s) EXPECT_FALSE(pause.settled(t += 100ms));
  EXPECT_TRUE(pause.settled(t = resumed + 1s));
  EXPECT_TRUE(pause.settled(t += 100ms));
  // A pause within the unsettled second starts it again.
  EXPECT_FALSE(pause.settled(t += 2s));
  EXPECT_FALSE(pause.settled(t += 600ms));
  EXPECT_FALSE(pause.settled(t += 500ms));
  EXPECT_TRUE(pause.settled(t += 500ms));
}

// The quality state hands a send limit under the bitrate to the pump.
TEST(QualityState, ASendLimitUnderTheBitrateGoesToThePump) {
  QualityState q(1280, 720, 1920, 1080);
  BitrateEstimate est{20.0, 300'000, 0.2, 238'000};
  auto t = q.targets(t0, est, false);
  EXPECT_EQ(t.bitrate, 300'000u);
  EXPECT_EQ(t.send_limit, 238'000u);
  EXPECT_EQ(pump_settings(t).send_limit, 238'000u);
  EXPECT_EQ(targets_of(pump_settings(t)), t);
  est.send_limit = 0;
  EXPECT_EQ(q.targets(t0, est, false).send_limit, 0u);
}

TEST(BitrateEstimator, LossRowsOnAClearPath) {
  struct Case {
    double loss;
    double factor;
  };
  for (const Case c : {Case{0.15, 0.7}, Case{0.1, 0.85}, Case{0.06, 0.85}, Case{0.05, 1}, Case{0.03, 1},
                       Case{0.02, 1.15}, Case{0.01, 1.15}}) {
    BitrateEstimator e(1920, 1080);
    e.update(t0, false, 0, {});
    const auto r = e.update(t0 + 1s, true, c.loss, 30);
    EXPECT_DOUBLE_EQ(r.target, 1920 * 1080 * 3.5 * c.factor) << c.loss;
    EXPECT_DOUBLE_EQ(r.loss, c.loss);
  }
  BitrateEstimator low(1280, 720);
  for (int i = 0; i < 20; ++i) low.update(t0 + std::chrono::seconds(i), true, 0.5, 30);
  EXPECT_DOUBLE_EQ(low.target, 300'000);
}

TEST(BitrateEstimator, DelayedPathHoldsThreeSecondsThenFallsFifteenPercent) {
  BitrateEstimator e(1920, 1080);
  const double start = e.target;
  e.update(t0, true, 0, 20);  // sets the minimum; grows once
  const double clean = start * 1.15;
  std::vector<double> targets;
  for (int s = 1; s <= 7; ++s) targets.push_back(e.update(t0 + std::chrono::seconds(s), true, 0, 180).target);
  EXPECT_EQ(targets, (std::vector<double>{clean, clean, clean, clean * 0.85, clean * 0.85, clean * 0.85,
                                          clean * 0.85 * 0.85}));
  EXPECT_EQ(*e.min_rtt, 20);
  EXPECT_EQ(*e.last_rtt, 180);
  // Loss on a delayed path cuts at once; moderate loss holds.
  EXPECT_DOUBLE_EQ(e.update(t0 + 8s, true, 0.2, 180).target, clean * 0.85 * 0.85 * 0.7);
  EXPECT_DOUBLE_EQ(e.update(t0 + 9s, true, 0.03, 180).target, clean * 0.85 * 0.85 * 0.7);
  // Without a report nothing changes; a zero rtt is no measurement.
  EXPECT_DOUBLE_EQ(e.update(t0 + 20s, false, 0, {}).target, clean * 0.85 * 0.85 * 0.7);
  const auto r = e.update(t0 + 21s, true, 0, 0);
  EXPECT_EQ(*r.rtt, 180);
}

TEST(QualityState, BitrateCeilingsAndFloors) {
  QualityState q(1920, 1080, 3840, 2160);
  EXPECT_EQ(q.targets(t0, estimate(250'000), false).bitrate, 300'000u);
  q.apply_request(request(QualityMode::Auto, {}, 100));
  EXPECT_EQ(q.targets(t0, estimate(5'000'000), false).bitrate, 300'000u);
  q.apply_request(request(QualityMode::Auto, {}, 50'000'000));
  EXPECT_EQ(q.targets(t0, estimate(20'000'000), false).bitrate, 20'000'000u);
  q.apply_request(request(QualityMode::Auto, {}, 2'000'000));
  EXPECT_EQ(q.targets(t0, estimate(5'000'000), false).bitrate, 2'000'000u);
}

TEST(QualityState, AutoScaleOnA4kDisplayWaitsTwoSecondsAndNeverGoesBelow1920Pixels) {
  QualityState q(3840, 2160, 4096, 2304);
  EXPECT_EQ(q.scale, 1);
  EXPECT_EQ(q.targets(t0, estimate(1'000'000), false).width, 3840u);  // clean path keeps 1

  EXPECT_EQ(q.targets(t0 + 1s, estimate(1'000'000, 0.02), false).width, 3840u);
  EXPECT_EQ(*q.pending_scale, 0.75);
  EXPECT_EQ(q.targets(t0 + 2s, estimate(1'000'000, 0.02), false).width, 3840u);
  EXPECT_EQ(q.targets(t0 + 3s, estimate(1'000'000, 0.02), false).width, 2880u);
  EXPECT_EQ(q.scale, 0.75);

  q.targets(t0 + 4s, estimate(500'000, 0.02), false);
  q.targets(t0 + 6s, estimate(500'000, 0.02), false);
  EXPECT_EQ(q.scale, 0.5);
  q.targets(t0 + 7s, estimate(300'000, 0.02), false);
  EXPECT_EQ(q.targets(t0 + 10s, estimate(300'000, 0.02), false).width, 1920u);
  EXPECT_FALSE(q.pending_scale);  // 0.5 is already the scale

  // Up again takes 5 s of the same proposal; another proposal restarts it.
  q.targets(t0 + 11s, estimate(20'000'000), false);
  q.targets(t0 + 15s, estimate(1'000'000, 0.02), false);  // proposes 0.75
  q.targets(t0 + 16s, estimate(20'000'000), false);       // 1 again: a new wait
  EXPECT_EQ(q.targets(t0 + 20s, estimate(20'000'000), false).width, 1920u);
  EXPECT_EQ(q.targets(t0 + 21s, estimate(20'000'000), false).width, 3840u);
}

TEST(QualityState, A1080pDisplayKeepsScaleOneHoweverLowTheBitrate) {
  QualityState q(1920, 1080, 3840, 2160);
  for (int s = 0; s < 10; ++s) EXPECT_EQ(q.targets(t0 + std::chrono::seconds(s), estimate(300'000, 0.2), false).width, 1920u);
}

TEST(QualityState, FixedModesTakeTheirScaleFpsAndQuantiser) {
  struct Case {
    QualityMode mode;
    std::uint32_t src_w, src_h;
    std::optional<std::uint32_t> max_fps;
    std::uint32_t width, fps;
    std::optional<std::uint32_t> max_qp;
    bool best, refine;
  };
  const Case cases[] = {
      {QualityMode::Balanced, 3840, 2160, {}, 2880, 30, 32, false, false},
      {QualityMode::Balanced, 2560, 1440, {}, 2560, 30, 32, false, false},
      {QualityMode::Speed, 3840, 2160, {}, 2880, 60, {}, false, false},
      {QualityMode::Speed, 1920, 1080, 24, 1920, 24, {}, false, false},
      {QualityMode::Best, 4096, 2304, {}, 3840, 10, {}, true, false},  // best fits in 3840 x 2160
      {QualityMode::Speed, 1920, 1080, 3, 1920, 5, {}, false, false},  // max_fps 3 gives 5
  };
  for (const auto& c : cases) {
    QualityState q(c.src_w, c.src_h, 4096, 2304);
    q.apply_request(request(c.mode, c.max_fps));
    const auto t = q.targets(t0, estimate(20'000'000), true);
    EXPECT_EQ(t.width, c.width) << static_cast<int>(c.mode) << " " << c.src_w;
    EXPECT_EQ(t.fps, c.fps) << static_cast<int>(c.mode);
    EXPECT_EQ(t.max_qp, c.max_qp);
    EXPECT_EQ(t.best, c.best);
    EXPECT_EQ(t.refine, c.refine);
  }
}

TEST(QualityState, AutoFrameRateFollowsTheAffordableFrames) {
  QualityState q(1920, 1080, 3840, 2160);
  // 2 Mbit/s: 41,472 bits a frame, 48.2 affordable.
  auto t = q.targets(t0, estimate(2'000'000), true);
  EXPECT_EQ(t.fps, 30u);
  EXPECT_EQ(t.max_qp, 36u);
  EXPECT_TRUE(t.refine);
  EXPECT_EQ(q.targets(t0, estimate(2'500'000), true).fps, 60u);
  EXPECT_EQ(q.targets(t0, estimate(2'500'000), false).fps, 30u);  // 60 only when busy
  EXPECT_EQ(q.targets(t0, estimate(830'000), true).fps, 20u);
  EXPECT_EQ(q.targets(t0, estimate(300'000), true).fps, 5u);
  q.apply_request(request(QualityMode::Auto, 3));
  EXPECT_EQ(q.targets(t0, estimate(2'000'000), true).fps, 5u);
}

TEST(QualityState, StrugglingFrameRateLowersTheCapAfterTwoSecondsAndHeadroomRaisesItAfterTen) {
  QualityState q(3840, 2160, 4096, 2304);
  q.fps = 10;
  q.step_fps(t0, 2, true);
  q.step_fps(t0 + 1s, 2, true);
  EXPECT_EQ(q.scale_cap, 1);
  q.step_fps(t0 + 2s, 2, true);
  EXPECT_EQ(q.scale_cap, 0.75);
  EXPECT_FALSE(q.down_since);
  // An idle screen (not busy) is no struggle.
  q.step_fps(t0 + 3s, 0, false);
  EXPECT_FALSE(q.down_since);

  q.fps = 30;
  q.step_fps(t0 + 4s, 25, true);
  q.step_fps(t0 + 8s, 10, true);  // no headroom: the up timer stays
  EXPECT_TRUE(q.up_since);
  q.step_fps(t0 + 14s, 25, true);
  EXPECT_EQ(q.scale_cap, 1);

  // A pinned scale turns the rule off; a request resets the cap.
  q.scale_cap = 0.5;
  q.apply_request(request(QualityMode::Auto, {}, {}, 0.5));
  EXPECT_EQ(q.scale_cap, 1);
  EXPECT_EQ(q.scale, 0.5);
  q.fps = 5;
  for (int s = 0; s < 5; ++s) q.step_fps(t0 + 20s + std::chrono::seconds(s), 1, true);
  EXPECT_EQ(q.scale_cap, 1);
}

TEST(QualityState, SetSourceOnlyFitsTheScaleIntoTheLimit) {
  QualityState q(1920, 1080, 3840, 2160);
  q.set_source(7680, 4320, 3840, 2160);
  EXPECT_EQ(q.scale, 0.5);
  EXPECT_EQ(q.targets(t0, estimate(20'000'000), false).width, 3840u);
  QualityState tiny(1, 1, 3840, 2160);  // w' and h' of 2 keep the fit finite
  EXPECT_EQ(tiny.targets(t0, estimate(1'000'000), false).width, 2u);
}

TEST(QualityState, DisplaySizeOfTheListOrTheCombinedBoxOr1080p) {
  platform::FakePlatform p;
  p.set_screens({{0, 2560, 1440, "A"}, {1, 1280, 1024, "B"}});
  EXPECT_EQ(display_size(p, 1), (std::pair<std::uint32_t, std::uint32_t>{1280, 1024}));
  EXPECT_EQ(display_size(p, 5), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(display_size(p, kAllDisplays), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  p.set_all_displays(platform::ScreenInfo{kAllDisplays, 3840, 1440, "all"});
  EXPECT_EQ(display_size(p, kAllDisplays), (std::pair<std::uint32_t, std::uint32_t>{3840, 1440}));
}

TEST(QualityState, TargetsGoIntoThePumpSettings) {
  media::PumpShared pump(1920);
  store_targets(pump, EncoderTargets{36, 2'000'000, 30, 1280, false, true});
  const auto s = pump.settings();
  EXPECT_EQ(s, (media::PumpSettings{1, 36, 2'000'000, 30, 1280, false, true}));
  store_targets(pump, EncoderTargets{std::nullopt, 5'000'000, 10, 3840, true, false});
  EXPECT_EQ(pump.settings(), (media::PumpSettings{0, 0, 5'000'000, 10, 3840, true, false}));
  EXPECT_TRUE(targets_of(pump.settings()).best);
}
