// The picture after the link gets slow: a viewer behind a slow router queue
// (tail drops, nothing paces the packets) gets a decodable frame soon after
// the cut and keeps getting them. The pump with the real software encoder,
// the session's estimator and a simulated shaper, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "link_cut_sim.hpp"

using namespace std::chrono_literals;

namespace {

struct CutCase {
  const char* name;
  double slow;  // bit/s after the cut
  std::chrono::milliseconds queue;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LinkCut : public testing::TestWithParam<CutCase> {};

TEST_P(LinkCut, ViewerDecodesSoonAfterTheCutAndKeepsDecoding) {
  tqv_test::LinkCutPlan plan;
  plan.slow = GetParam().slow;
  plan.queue = GetParam().queue;
  plan.cut_at = 5s;
  plan.end = 35s;
  const auto run = tqv_test::simulate_link_cut(plan);

  // The first picture after the cut within 10 s: the estimate has come down
  // from 6 Mbit/s by then.
  const auto first = std::find_if(run.decoded_at.begin(), run.decoded_at.end(),
                                  [&](auto at) { return at >= plan.cut_at; });
  ASSERT_TRUE(first != run.decoded_at.end()) << "nothing decodable after the cut";
  EXPECT_LE(*first - plan.cut_at, std::chrono::nanoseconds(10s));

  // Once the estimate has come down the picture never stands still for
  // more than 4 s, up to the end (the estimate probes above the link now
  // and then, and what it sends then is lost).
  const auto settled = plan.cut_at + 10s;
  std::chrono::nanoseconds longest{0}, last = settled;
  for (auto at : run.decoded_at) {
    if (at < settled) continue;
    longest = std::max(longest, at - last);
    last = at;
  }
  longest = std::max(longest, std::chrono::nanoseconds(plan.end) - last);
  EXPECT_LE(longest, std::chrono::nanoseconds(4s));

  // And it moves: at least a frame a second over the last 10 s.
  double recent = 0;
  for (size_t i = run.decoded.size() - 10; i < run.decoded.size(); ++i) recent += run.decoded[i];
  EXPECT_GE(recent, 10);
}

INSTANTIATE_TEST_SUITE_P(Cuts, LinkCut,
                         testing::Values(CutCase{"to_1_mbit_150_ms", 1'000'000, 150ms},
                                         CutCase{"to_2_mbit_100_ms", 2'000'000, 100ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
