// The session's tick with scripted statistics reports, the fake platform and
// a pump on scripted encoders, all on the manual clock.
#include <gtest/gtest.h>

#include <mutex>

#include "async/block_on.hpp"
#include "async/runtime.hpp"
#include "media/fake_encoders.hpp"
#include "media/fake_track.hpp"
#include "platform/fake/fake_platform.hpp"
#include "records/host_msg.hpp"
#include "session/task/stream_state.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class TickTest : public ::testing::Test {
 protected:
  TickTest() {
    auto [etx, erx] = async::make_queue<host::SessionEvent>();
    auto [stx, srx] = async::make_queue<records::SignalOut>();
    events = std::move(erx);
    signals = std::move(srx);
    shared = std::make_shared<SessionShared>("s1", "123", platform, std::move(stx), std::move(etx));
    cx = std::make_unique<StreamContext>(StreamContext{*shared, clock, rt.blocking_pool(), [this](records::HostMsg::Body b) {
                                                         std::lock_guard l(mutex);
                                                         sent.push_back(json::parse(records::HostMsg{std::move(b)}.serialize()));
                                                       }});
    st = std::make_unique<StreamState>(prepare_stream(*platform, false, 0, clock.now(), 1'700'000'000'000));
  }
  ~TickTest() override {
    // The encoder thread wakes the track writer on `rt` as it ends, so it
    // must be gone before the runtime is.
    if (pump) {
      auto control = pump->shared();
      pump.reset();
      EXPECT_TRUE(control->wait_encoder_exited(10s));
    }
    if (st && st->wallpaper.hidden) release_wallpaper_hidden(*platform);
  }

  void tick(const StatsReport& report = {}, std::optional<LinkFeedback> link = std::nullopt) {
    tqv_test::block_on(rt, session_tick(*cx, *st, pump.get(), report, link));
  }
  std::vector<json> take_sent() {
    std::lock_guard l(mutex);
    return std::exchange(sent, {});
  }
  std::vector<json> sent_of(const std::string& t) {
    std::vector<json> out;
    for (auto& m : take_sent()) {
      if (m["t"] == t) out.push_back(m);
    }
    return out;
  }
  size_t capture_errors() {
    size_t n = 0;
    while (auto e = events.try_recv()) n += std::holds_alternative<host::SessionEvent::CaptureError>(e->body) ? 1 : 0;
    return n;
  }
  void start_pump() {
    pump.reset();
    auto control = std::make_shared<media::PumpShared>(st->targets.width);
    store_targets(*control, st->targets);
    media::PumpDeps deps{encoders, [this] { return clock.now(); }, false, {}};
    auto started = media::Pump::start(platform, control, track, 1234, 102, media::H264Profile::ConstrainedBaseline,
                                      rt.executor(), deps);
    ASSERT_TRUE(started);
    pump = std::move(*started);
    pump->set_display(0);
    pump->set_capture_width(st->targets.width);
    ASSERT_TRUE(pump->start_capture());
  }
  void deliver_frames(int n) {
    const auto capture = platform->last_capture();
    for (int i = 0; i < n; ++i) {
      media::I420Frame f;
      f.width = 1920;
      f.height = 1080;
      f.captured = clock.now();
      capture->deliver(std::move(f));
      clock.advance(40ms);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pump->shared()->stats().frames == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_GT(pump->shared()->stats().frames, 0u);
  }

  async::Runtime rt;
  async::ManualClock clock;
  std::shared_ptr<platform::FakePlatform> platform = std::make_shared<platform::FakePlatform>();
  std::shared_ptr<tqv_test::FakePumpEncoders> encoders = std::make_shared<tqv_test::FakePumpEncoders>();
  std::shared_ptr<tqv_test::RecordingTrack> track = std::make_shared<tqv_test::RecordingTrack>();
  async::QueueReceiver<host::SessionEvent> events;
  async::QueueReceiver<records::SignalOut> signals;
  SessionSharedPtr shared;
  std::mutex mutex;
  std::vector<json> sent;
  std::unique_ptr<StreamContext> cx;
  std::unique_ptr<StreamState> st;
  std::unique_ptr<media::Pump> pump;
  tqv_test::LogCapture logs;
};

}  // namespace

TEST_F(TickTest, BeforeAuthorisationStatsGoOutAndNoPumpIsTouched) {
  tick();
  auto msgs = take_sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["t"], "stats");
  EXPECT_EQ(msgs[0].size(), 24u);
  EXPECT_EQ(msgs[0]["fps"], 0.0);
  EXPECT_EQ(msgs[0]["target_bitrate"], 7'257'600);  // no report: the start estimate, 1920 x 1080 x 3.5
  EXPECT_TRUE(platform->captures().empty());
  // The first periodic line, of empty counters.
  EXPECT_EQ(logs.count(R"(sesja s1: "" 0x0 0.0fps 0kb/s cel 7257kb/s qp null (min null max null) dosylanie qp null)"
                       R"( tryb "auto" plan 1920px)"),
            1u);

  platform->set_host_state(platform::HostScreenState::Locked);
  clock.advance(1s);
  tick();
  EXPECT_EQ(sent_of("host_state"), (std::vector<json>{json{{"t", "host_state"}, {"state", "locked"}, {"cad", false}}}));
  EXPECT_TRUE(platform->captures().empty());
}

TEST_F(TickTest, ReceiverReportsDriveTheEstimateAndTheGrade) {
  StatsReport report{RemoteInboundRtpStats{"r", 0.2, 0.45, {}, {}}};
  tick(report);
  auto stats = sent_of("stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["rtt_ms"], 450.0);
  EXPECT_EQ(stats[0]["loss"], 0.2);
  EXPECT_EQ(stats[0]["quality"], "poor");
  EXPECT_EQ(stats[0]["target_bitrate"], 5'080'320);  // 7,257,600 x 0.7
}

// Transport-wide feedback of a full link bounds the target at the tick it
// comes, before any receiver report says so; the same report read again at
// the next tick is no news. The clean reports then hold the target for 20 s
// (the link was found at its rate), and grow it after.
TEST_F(TickTest, FeedbackOfAFullLinkBoundsTheTargetOnceAReport) {
  const LinkFeedback full{6e6, 1e6, 0.8, 7};
  tick({}, full);
  auto stats = sent_of("stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["target_bitrate"], 850'000);
  for (int second = 1; second < 20; ++second) {
    clock.advance(1s);
    tick(StatsReport{RemoteInboundRtpStats{"r", 0, 0.03, {}, {}}}, full);
    stats = sent_of("stats");
    ASSERT_EQ(stats.size(), 1u);
    ASSERT_EQ(stats[0]["target_bitrate"], 850'000) << second << " s after";
  }
  clock.advance(1s);
  tick(StatsReport{RemoteInboundRtpStats{"r", 0, 0.03, {}, {}}}, full);
  stats = sent_of("stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["target_bitrate"], 977'499);  // 850,000 x 1.15, truncated
  clock.advance(1s);
  tick(StatsReport{RemoteInboundRtpStats{"r", 0, 0.03, {}, {}}}, LinkFeedback{1e6, 0.5e6, 0, 8});
  EXPECT_EQ(sent_of("stats")[0]["target_bitrate"], 425'000);  // a queue filling: half of it arrives
}

// Most of a feedback window lost asks the pump for a key frame at once, and
// so does a tenth lost as the target falls under 70 % of the one before (the
// key frame of the last fall was made for a rate the link does not have);
// lighter loss, or the same report again, does not.
TEST_F(TickTest, FeedbackThatMostOfAWindowWasLostAsksForAKeyFrame) {
  start_pump();
  deliver_frames(3);
  // The pump's encoder thread may take the flag at once: a request shows as
  // the raised flag or as a key frame encoded since.
  auto forced = [this] {
    size_t n = 0;
    for (const auto& e : encoders->log->encodes_copy()) n += e.force ? 1 : 0;
    return n;
  };
  const auto asked = [&](size_t forced_before) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      if (pump->shared()->take_key_request() || forced() > forced_before) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Until no request is waiting and no key frame has come for 200 ms (one
  // taken just before may still be encoding).
  const auto settle = [&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    size_t n = forced();
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      const size_t now_forced = forced();
      if (pump->shared()->key_wanted() || now_forced != n) {
        n = now_forced;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since >= 200ms) {
        break;
      }
    }
    return n;
  };
  struct Row {
    LinkFeedback link;
    bool asks;
    const char* what;
  };
  const double start = st->estimate.target;
  ASSERT_GT(start, 6e6);
  for (const Row& row : {
           // 85 % of what arrived is 0.8 x the target: no sharp fall.
           Row{{start, start * 0.8 / 0.85 * 1.0, 0.3, 1}, false, "a third lost, the target a little lower"},
           Row{{start, start * 0.8 / 0.85 * 0.5, 0.08, 2}, false, "light loss as the target halves"},
           Row{{start, start * 0.8 / 0.85 * 0.25, 0.3, 3}, true, "a third lost as the target halves"},
           Row{{6e6, 1e6, 0.8, 4}, true, "four fifths lost"},
           Row{{6e6, 1e6, 0.8, 4}, false, "the same report again"},
       }) {
    clock.advance(1s);
    const size_t before = settle();
    tick({}, row.link);
    EXPECT_EQ(asked(before), row.asks) << row.what;
  }
}

TEST_F(TickTest, LockedThenUnlockedRestartsTheCapture) {
  start_pump();
  ASSERT_EQ(platform->captures().size(), 1u);
  platform->set_host_state(platform::HostScreenState::Locked);
  tick();
  EXPECT_EQ(sent_of("host_state")[0]["state"], "locked");
  clock.advance(1s);
  tick();
  EXPECT_TRUE(sent_of("host_state").empty());  // told once
  platform->set_host_state(std::nullopt);
  clock.advance(1s);
  tick();
  EXPECT_EQ(sent_of("host_state")[0]["state"], "normal");
  EXPECT_EQ(platform->captures().size(), 2u);
}

TEST_F(TickTest, DisplayOffIsWokenAtMostEveryFiveSeconds) {
  platform->set_host_state(platform::HostScreenState::DisplayOff);
  for (int i = 0; i < 12; ++i) {
    tick();
    clock.advance(1s);
  }
  EXPECT_EQ(platform->wake_display_calls(), 3);  // at 0, 5 and 10 s
}

TEST_F(TickTest, NoFramesForFourSecondsIsToldOnceAndAgainAfterFramesCameBack) {
  start_pump();
  for (int i = 0; i < 4; ++i) {
    tick();
    clock.advance(1s);
  }
  EXPECT_TRUE(sent_of("error").empty());
  tick();  // 4 s after the capture started
  EXPECT_EQ(sent_of("error"), (std::vector<json>{json{{"t", "error"}, {"code", "capture_failed"},
                                                      {"msg", "no frames from screen capture"}}}));
  EXPECT_EQ(capture_errors(), 1u);
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    tick();
  }
  EXPECT_TRUE(sent_of("error").empty());
  EXPECT_EQ(capture_errors(), 0u);

  deliver_frames(3);
  clock.advance(1s);
  tick();
  EXPECT_TRUE(sent_of("error").empty());
  // A new pump that stays silent is told again.
  start_pump();
  clock.advance(4s);
  tick();
  EXPECT_EQ(sent_of("error").size(), 1u);
  EXPECT_EQ(capture_errors(), 1u);
}

TEST_F(TickTest, ANewDisplaySizeRefitsAndRestartsTheCapture) {
  start_pump();
  tick();
  ASSERT_EQ(platform->captures().size(), 1u);
  platform->set_screens({{0, 1280, 720, "Ekran"}});
  clock.advance(1s);
  tick();
  EXPECT_EQ(logs.count("sesja s1: ekran 0 ma teraz 1280x720"), 1u);
  ASSERT_EQ(platform->captures().size(), 2u);
  EXPECT_EQ(platform->last_capture()->max_width(), 1280u);
  EXPECT_EQ(pump->shared()->settings().capture_width, 1280u);
}

TEST_F(TickTest, SpeedModeHidesTheWallpaperOnceAndBalancedShowsIt) {
  st->quality.apply_request(Request{records::QualityMode::Speed, 30, {}, {}});
  tick();
  EXPECT_EQ(sent_of("wallpaper"), (std::vector<json>{json{{"t", "wallpaper"}, {"hidden", true}, {"auto", true}}}));
  clock.advance(1s);
  tick();
  EXPECT_TRUE(sent_of("wallpaper").empty());
  EXPECT_EQ(platform->hide_wallpaper_calls(), 1);
  st->quality.apply_request(Request{records::QualityMode::Balanced, {}, {}, {}});
  clock.advance(1s);
  tick();
  EXPECT_EQ(sent_of("wallpaper")[0]["hidden"], false);
  EXPECT_EQ(platform->restore_wallpaper_calls(), 1);

  // An explicit request wins over the mode; a failed hide is not retried
  // until the viewer asks again.
  platform->set_hide_wallpaper_result(std::unexpected(std::string("nie ma")));
  tqv_test::block_on(rt, on_wallpaper_request(*cx, *st, true));
  EXPECT_TRUE(sent_of("wallpaper").empty());
  EXPECT_EQ(logs.count("sesja s1: ukrycie tapety: nie ma"), 1u);
  clock.advance(1s);
  tick();
  EXPECT_EQ(platform->hide_wallpaper_calls(), 2);
  platform->set_hide_wallpaper_result({});
  tqv_test::block_on(rt, on_wallpaper_request(*cx, *st, true));
  EXPECT_EQ(sent_of("wallpaper"), (std::vector<json>{json{{"t", "wallpaper"}, {"hidden", true}, {"auto", false}}}));
}
