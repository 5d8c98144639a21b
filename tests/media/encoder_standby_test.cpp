// The host's one encoder set up ahead: the sessions that wait for their
// consent share one preparation, the first served session takes it, the
// others get another, and nothing stays set up once nobody waits.
#include "media/encoder_standby.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include <boost/asio/post.hpp>

#include "fake_encoders.hpp"

using namespace tqv_core::media;
using namespace std::chrono_literals;
using tqv_test::FakePumpEncoders;

namespace {

EncoderSettings at(uint64_t w, uint64_t h, uint32_t bitrate = 7'000'000) {
  return EncoderSettings{.width = w, .height = h, .bitrate = bitrate, .fps = 30,
                         .profile = H264Profile::ConstrainedBaseline};
}

// Every job posted to the one-thread pool before this one has run.
void settle(boost::asio::thread_pool& pool) {
  std::promise<void> done;
  auto f = done.get_future();
  boost::asio::post(pool, [&done] { done.set_value(); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

}  // namespace

// Scripts of waiting sessions: each claims, maybe has its pump select its
// first main encoder and serve the claim, or leaves unserved.
TEST(EncoderStandby, WaitingSessionsShareOneEncoderSetUpAhead) {
  enum class Op { Claim, SelectSoftware, SelectHardware, Serve, Leave };
  struct Step {
    Op op;
    int who;
    EncoderSettings settings = at(1920, 1080);
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    size_t prepares, taken, releases;
    uint64_t held_width;  // of the encoder set up ahead at the end; 0: none
  };
  std::vector<Step> twenty_wait, twenty_leave;
  for (int i = 0; i < 20; ++i) twenty_wait.push_back({Op::Claim, i});
  twenty_leave = twenty_wait;
  for (int i = 0; i < 20; ++i) twenty_leave.push_back({Op::Leave, i});
  std::vector<Step> first_served = twenty_wait;
  for (const Step s : {Step{Op::SelectSoftware, 0}, Step{Op::Serve, 0}}) first_served.push_back(s);
  std::vector<Step> second_served = first_served;
  for (const Step s : {Step{Op::SelectSoftware, 1}, Step{Op::Serve, 1}}) second_served.push_back(s);

  const Case cases[] = {
      {"twenty waiting", twenty_wait, 1, 0, 0, 1920},
      {"twenty leave unserved", twenty_leave, 1, 0, 1, 0},
      {"the first served takes it, the others get another", first_served, 2, 1, 0, 1920},
      {"the second served takes the next one", second_served, 3, 2, 0, 1920},
      {"the one waiting is served", {{Op::Claim, 0}, {Op::SelectSoftware, 0}, {Op::Serve, 0}}, 1, 1, 1, 0},
      // Hardware was chosen: the software one set up ahead is left over.
      {"served by hardware", {{Op::Claim, 0}, {Op::SelectHardware, 0}, {Op::Serve, 0}}, 1, 0, 1, 0},
      {"served, then left", {{Op::Claim, 0}, {Op::Serve, 0}, {Op::Leave, 0}}, 1, 0, 1, 0},
      {"a request after all left", {{Op::Claim, 0}, {Op::Leave, 0}, {Op::Claim, 1}}, 2, 0, 1, 1920},
      // One at a time: the newest request's size; the older one's selection finds none.
      {"another size replaces it", {{Op::Claim, 0}, {Op::Claim, 1, at(1280, 720)}, {Op::SelectSoftware, 0}}, 2, 0, 0,
       1280},
      {"another rate replaces it", {{Op::Claim, 0}, {Op::Claim, 1, at(1920, 1080, 6'000'000)}}, 2, 0, 0, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::thread_pool pool(1);
    auto encoders = std::make_shared<FakePumpEncoders>();
    auto standby = std::make_shared<EncoderStandby>(encoders, pool);
    std::map<int, std::shared_ptr<StandbyClaim>> claims;
    std::map<int, EncoderSettings> wanted;
    for (const auto& step : c.steps) {
      settle(pool);
      switch (step.op) {
        case Op::Claim:
          claims[step.who] = standby->claim(step.settings);
          wanted[step.who] = step.settings;
          break;
        case Op::SelectSoftware:
        case Op::SelectHardware:
          ASSERT_TRUE(encoders->select(wanted.at(step.who), step.op == Op::SelectHardware));
          break;
        case Op::Serve:
          claims.at(step.who)->served();
          claims.at(step.who)->served();  // once only
          break;
        case Op::Leave:
          claims.erase(step.who);
          break;
      }
    }
    settle(pool);
    EXPECT_EQ(encoders->prepares_copy().size(), c.prepares);
    EXPECT_EQ(encoders->taken_count(), c.taken);
    EXPECT_EQ(encoders->release_count(), c.releases);
    EXPECT_EQ(encoders->held_copy().value_or(EncoderSettings{}).width, c.held_width);
    // Whoever still waits keeps it; when they go, it goes.
    claims.clear();
    settle(pool);
    EXPECT_FALSE(encoders->held_copy().has_value());
    EXPECT_EQ(standby->claims(), 0u);
  }
}
