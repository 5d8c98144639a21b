#include "media/pump_loop.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fake_encoders.hpp"
#include "media/encoder_standby.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core::media;
using namespace std::chrono_literals;
using tqv_core::log::Level;
using tqv_test::FakePumpEncoders;
using tqv_test::Result;

namespace {

class PumpLoopTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000s;
  PumpSharedPtr shared = std::make_shared<PumpShared>(1920);
  std::shared_ptr<FakePumpEncoders> enc = std::make_shared<FakePumpEncoders>();
  SampleReceiver rx;
  std::unique_ptr<PumpLoop> loop;
  tqv_test::LogCapture logs;

  void start(bool hw = true, size_t capacity = 1000) {
    auto [tx, r] = make_sample_channel(capacity);
    rx = std::move(r);
    loop = std::make_unique<PumpLoop>(shared, std::move(tx), H264Profile::High, enc, [this] { return t; }, hw);
  }
  void settings(const std::function<void(PumpSettings&)>& f) {
    auto s = shared->settings();
    f(s);
    shared->set_settings(s);
  }
  void frame(uint64_t w = 64, uint64_t h = 48) {
    I420Frame f;
    f.width = w;
    f.height = h;
    f.captured = t;
    shared->deliver(std::move(f));
  }
  void step() { ASSERT_TRUE(loop->pass()); }
  // Two key-frame requests, each soon after a key frame: the link refuses them.
  void refuse_two_key_frames() {
    for (int i = 0; i < 2; ++i) {
      t += 500ms;
      frame();
      shared->request_key();
      step();
    }
  }
  size_t encodes() { return enc->log->encode_count(); }
  tqv_test::EncodeCall last() { return enc->log->encodes_copy().back(); }
  std::vector<EncodedSample> samples() {
    std::vector<EncodedSample> out;
    while (auto s = rx.try_recv()) out.push_back(std::move(*s));
    return out;
  }
};

}  // namespace

TEST_F(PumpLoopTest, PacesNewFramesToTheFrameRate) {
  start();
  frame();
  const auto first_capture = t;
  step();
  ASSERT_EQ(encodes(), 1u);  // at once: last_encode starts a second back
  EXPECT_TRUE(last().force);

  t += 29400us;  // within the 4 ms tolerance of 33,333 us
  frame();
  step();
  EXPECT_EQ(encodes(), 2u);
  EXPECT_FALSE(last().force);

  t += 28ms;
  frame();
  const auto held_capture = t;
  step();
  EXPECT_EQ(encodes(), 2u);  // held until due
  t += 6ms;
  step();
  EXPECT_EQ(encodes(), 3u);

  auto s = samples();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].timestamp, first_capture);  // due frames carry their capture instant
  EXPECT_EQ(s[2].timestamp, held_capture);
  // The fresh record's defaults went into the encoder.
  auto calls = enc->log->calls_copy();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "mediafoundation rate 6000000 30");
  EXPECT_EQ(calls[1], "mediafoundation qp 0 0");
  EXPECT_EQ(enc->selects[0].settings.width, 64u);
  EXPECT_EQ(enc->selects[0].settings.profile, H264Profile::High);
  EXPECT_TRUE(enc->selects[0].allow_hw);
}

TEST_F(PumpLoopTest, FpsZeroAndOneMeanOneFramePerSecond) {
  for (uint32_t fps : {0u, 1u}) {
    enc = std::make_shared<FakePumpEncoders>();
    start();
    settings([&](PumpSettings& s) { s.fps = fps; });
    frame();
    step();
    t += 500ms;
    frame();
    step();
    EXPECT_EQ(encodes(), 1u) << fps;
    t += 496ms;
    step();
    EXPECT_EQ(encodes(), 2u) << fps;
  }
}

TEST_F(PumpLoopTest, StillScreenIsBoostedOnceThenHeartbeats) {
  start();
  frame();
  step();
  enc->log->clear_calls();
  t += 299ms;
  step();
  EXPECT_EQ(encodes(), 1u);
  t += 1ms;
  step();
  ASSERT_EQ(encodes(), 2u);
  EXPECT_FALSE(last().force);
  EXPECT_EQ(enc->log->calls_copy(),
            (std::vector<std::string>{"mediafoundation rate 18000000 1", "mediafoundation qp 1 22",
                                      "mediafoundation qp 0 0", "mediafoundation rate 6000000 30"}));
  for (int i = 0; i < 4; ++i) {
    t += 400ms;
    step();
  }
  EXPECT_EQ(encodes(), 2u);
  t += 400ms;  // 2 s after the boost
  step();
  EXPECT_EQ(encodes(), 3u);
  t += 1999ms;
  step();
  EXPECT_EQ(encodes(), 3u);
  t += 1ms;
  step();
  EXPECT_EQ(encodes(), 4u);
  EXPECT_TRUE(enc->refine_calls.empty());
}

// A source that sends the same picture again (a repaint that changed
// nothing): no new encode, and the still screen's boost keeps its time;
// a picture that differs in one byte is encoded as usual.
TEST_F(PumpLoopTest, AnUnchangedPictureSentAgainIsNotEncodedAgain) {
  start();
  auto picture = [&](uint8_t corner) {
    I420Frame f;
    f.width = 64;
    f.height = 48;
    f.captured = t;
    f.data.assign(64 * 48 * 3 / 2, 16);
    f.data[0] = corner;
    shared->deliver(std::move(f));
  };
  picture(16);
  step();
  ASSERT_EQ(encodes(), 1u);
  struct Row {
    const char* name;
    uint8_t corner;
    size_t encodes_after;
  };
  const Row rows[] = {
      {"the same picture", 16, 1},
      {"the same again", 16, 1},
      {"one byte differs", 17, 2},
      {"that one again", 17, 2},
  };
  for (const auto& row : rows) {
    t += 100ms;
    picture(row.corner);
    step();
    EXPECT_EQ(encodes(), row.encodes_after) << row.name;
  }
  // 300 ms after the last new picture, not after the last delivery: the boost.
  t += 200ms;
  picture(17);
  step();
  EXPECT_EQ(encodes(), 3u);
  EXPECT_EQ(shared->stats().captured, 6u);
}

TEST_F(PumpLoopTest, RefinementTopsUpAStillScreenAndHandsBackWithKeyFrames) {
  start();
  settings([](PumpSettings& s) {
    s.refine = true;
    s.bitrate = 20'000'000;
  });
  frame();
  step();
  t += 300ms;
  step();
  ASSERT_EQ(encodes(), 2u);
  EXPECT_EQ(last().name, "refine");
  EXPECT_TRUE(last().force);
  ASSERT_EQ(enc->refine_calls, (std::vector<uint32_t>{40'000'000}));

  t += 2s;  // heartbeat after refinement: refinement again, not forced
  step();
  EXPECT_EQ(last().name, "refine");
  EXPECT_FALSE(last().force);

  shared->request_key();  // while refinement frames are shown
  t += 10ms;
  step();
  EXPECT_EQ(last().name, "refine");
  EXPECT_TRUE(last().force);
  EXPECT_FALSE(shared->key_wanted());

  t += 40ms;
  frame();  // the screen changes: main encoder, forced key frame
  step();
  EXPECT_EQ(last().name, "mediafoundation");
  EXPECT_TRUE(last().force);

  shared->request_key();  // otherwise served by the main encoder, once the
  t += 260ms;              // gap since the last requested key frame is over
  step();
  EXPECT_EQ(last().name, "mediafoundation");
  EXPECT_TRUE(last().force);
  auto st = shared->stats();
  EXPECT_EQ(st.refine_encoder, "openh264");
  EXPECT_EQ(st.frames, 6u);
  EXPECT_EQ(st.encoder, "mediafoundation");
  EXPECT_EQ(enc->refine_calls.size(), 1u);
}

// Key frames are as large as the picture needs until the link has refused
// two in a row (a request soon after each); from then on they stay within
// the target's limit, which follows the target into every main encoder. The
// still screen's boost is no target and leaves it.
TEST_F(PumpLoopTest, KeyFramesAreLimitedOnceTheLinkRefusesThemTwice) {
  using Limits = std::vector<std::pair<int, size_t>>;
  start();
  frame();
  step();
  EXPECT_TRUE(last().force);
  // Long after a key frame: something else was lost.
  t += 3s;
  frame();
  shared->request_key();
  step();
  EXPECT_TRUE(last().force);
  // Soon after one: the first refusal; a viewer not ready yet looks the same.
  t += 500ms;
  frame();
  shared->request_key();
  step();
  EXPECT_TRUE(last().force);
  EXPECT_EQ(enc->log->key_limits_copy(), (Limits{{0, 0}}));
  // And again: the link does not take them.
  t += 500ms;
  frame();
  shared->request_key();
  step();
  EXPECT_TRUE(last().force);
  EXPECT_EQ(enc->log->key_limits_copy(), (Limits{{0, 0}, {0, 225'000}}));
  EXPECT_EQ(logs.count(Level::Info, "klatki kluczowe odrzucane przez lacze - ogranicze ich rozmiar"), 1u);

  settings([](PumpSettings& s) { s.bitrate = 1'000'000; });
  t += 40ms;
  frame();
  step();
  t += 300ms;
  step();  // the boost
  t += 2s;
  step();  // a heartbeat
  EXPECT_EQ(encodes(), 7u);
  EXPECT_EQ(enc->log->key_limits_copy(), (Limits{{0, 0}, {0, 225'000}, {0, 37'500}}));
  settings([](PumpSettings& s) { s.software_only = true; });
  t += 40ms;
  frame();
  step();
  EXPECT_EQ(last().name, "openh264");
  EXPECT_EQ(enc->log->key_limits_copy().back(), (std::pair<int, size_t>{1, 37'500}));
}

// A key frame asked for because the link lost most of a window is limited
// at once, and so is every one after it: no refusals are waited for.
TEST_F(PumpLoopTest, AKeyFrameForALostWindowIsLimitedAtOnce) {
  using Limits = std::vector<std::pair<int, size_t>>;
  start();
  frame();
  step();
  EXPECT_EQ(enc->log->key_limits_copy(), (Limits{{0, 0}}));
  t += 3s;
  frame();
  shared->request_limited_key();
  step();
  EXPECT_TRUE(last().force);
  EXPECT_EQ(enc->log->key_limits_copy(), (Limits{{0, 0}, {0, 225'000}}));
  EXPECT_EQ(logs.count(Level::Info, "klatki kluczowe odrzucane przez lacze - ogranicze ich rozmiar"), 1u);
  // A plain request later keeps the limit.
  t += 3s;
  frame();
  shared->request_key();
  step();
  EXPECT_TRUE(last().force);
  EXPECT_EQ(enc->log->key_limits_copy().back(), (std::pair<int, size_t>{0, 225'000}));
}

// Once the link refuses key frames, a still screen is not refined with key
// frames larger than the link takes: the main encoder boosts it instead. A
// refinement frame seen before that fits the limit keeps refinement on.
TEST_F(PumpLoopTest, StillScreenIsNotRefinedWithKeyFramesTheLinkRefuses) {
  start();
  settings([](PumpSettings& s) {
    s.refine = true;
    s.bitrate = 1'000'000;
  });
  frame();
  step();
  refuse_two_key_frames();
  t += 300ms;
  step();
  EXPECT_EQ(encodes(), 4u);
  EXPECT_EQ(last().name, "mediafoundation");
  EXPECT_FALSE(last().force);
  EXPECT_TRUE(enc->refine_calls.empty());
  EXPECT_EQ(enc->log->calls_copy().back(), "mediafoundation rate 1000000 30");  // the boost's rate undone
}

TEST_F(PumpLoopTest, RefinementThatFitsTheLimitStaysOn) {
  start();
  settings([](PumpSettings& s) {
    s.refine = true;
    s.bitrate = 1'000'000;
  });
  frame();
  step();
  t += 300ms;
  step();
  ASSERT_EQ(last().name, "refine");  // an 8-byte key frame
  t += 40ms;
  frame();
  step();
  ASSERT_EQ(last().name, "mediafoundation");
  refuse_two_key_frames();
  t += 300ms;
  step();
  EXPECT_EQ(last().name, "refine");
  EXPECT_TRUE(last().force);
}

TEST_F(PumpLoopTest, HugeFramesAreBoostedNotRefined) {
  start();
  settings([](PumpSettings& s) { s.refine = true; });
  frame(4096, 2304);
  step();
  t += 300ms;
  step();
  ASSERT_EQ(encodes(), 2u);
  EXPECT_EQ(last().name, "mediafoundation");
  EXPECT_TRUE(enc->refine_calls.empty());
}

TEST_F(PumpLoopTest, ThreeErrorsInARowGiveUpHardware) {
  enc->hw_otherwise = Result{Result::Error, "GPU zniknal"};
  start();
  frame();
  for (int i = 0; i < 4; ++i) {
    step();
    t += 5ms;
  }
  ASSERT_EQ(enc->selects.size(), 4u);
  EXPECT_TRUE(enc->selects[0].allow_hw && enc->selects[1].allow_hw && enc->selects[2].allow_hw);
  EXPECT_FALSE(enc->selects[3].allow_hw);
  EXPECT_EQ(last().name, "openh264");
  EXPECT_TRUE(last().force);
  EXPECT_EQ(logs.count(Level::Warn, "kodowanie klatki (mediafoundation): GPU zniknal"), 3u);
  EXPECT_EQ(logs.count(Level::Warn, "koder sprzetowy: 3 bledy z rzedu - przechodze na programowy"), 1u);
  EXPECT_FALSE(loop->hw_allowed());
}

TEST_F(PumpLoopTest, SoftwareEncoderErrorsKeepTheEncoder) {
  enc->sw_scripts.push_back({Result{Result::Error, "x"}, Result{Result::Error, "x"}, Result{Result::Error, "x"},
                             Result{Result::Error, "x"}});
  start(false);
  for (int i = 0; i < 5; ++i) {
    frame();
    step();
    t += 40ms;
  }
  EXPECT_EQ(enc->selects.size(), 1u);
  EXPECT_EQ(encodes(), 5u);
  EXPECT_EQ(shared->stats().frames, 1u);
}

TEST_F(PumpLoopTest, SilentFreshHardwareEncoderIsAbandonedAfterFifteen) {
  enc->hw_otherwise = Result{Result::Empty};
  start();
  for (int i = 0; i < 15; ++i) {
    frame();
    step();
    t += 34ms;
  }
  EXPECT_EQ(logs.count(Level::Warn, "koder mediafoundation nie oddal zadnej klatki (15 prob) - przechodze na programowy"),
            1u);
  EXPECT_EQ(shared->stats().empty_streak, 0u);
  frame();
  step();
  ASSERT_EQ(enc->selects.size(), 2u);
  EXPECT_FALSE(enc->selects[1].allow_hw);
  EXPECT_TRUE(last().force);

  // One that produced before is kept however long it stays silent.
  auto other = std::make_shared<FakePumpEncoders>();
  other->hw_scripts.push_back({Result{Result::Data}});
  other->hw_otherwise = Result{Result::Empty};
  enc = other;
  start();
  for (int i = 0; i < 30; ++i) {
    frame();
    step();
    t += 34ms;
  }
  EXPECT_EQ(other->selects.size(), 1u);
  EXPECT_EQ(shared->stats().empty_streak, 29u);
}

TEST_F(PumpLoopTest, FullChannelDiscardsAndForcesTheNextKeyFrame) {
  start(true, 4);
  for (int i = 0; i < 5; ++i) {
    frame();
    step();
    t += 34ms;
  }
  EXPECT_TRUE(shared->key_wanted());
  EXPECT_EQ(shared->stats().frames, 5u);  // counted before the send
  samples();                               // the track writer catches up
  frame();
  step();
  EXPECT_TRUE(last().force);
  EXPECT_EQ(samples().size(), 1u);
}

// A discarded sample leaves the viewer's picture broken: the next encode is
// a key frame whatever the spacing of the viewer's own requests, and the
// byte budget holds it only until what was sent before has had its time.
TEST_F(PumpLoopTest, DiscardedSampleIsFollowedByAKeyFrameAtOnce) {
  struct Case {
    const char* name;
    bool request_before;  // a viewer's request was served just before the discard
    size_t key_bytes, delta_bytes;
    uint32_t bitrate;
    std::chrono::milliseconds within;  // the key frame comes this soon after the discard
  } cases[] = {
      {"within the gap of a served request", true, 0, 0, 6'000'000, 34ms},
      {"key frame larger than the bucket", false, 20'000, 2'000, 100'000, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t += 10s;
    shared = std::make_shared<PumpShared>(1920);
    enc = std::make_shared<FakePumpEncoders>();
    enc->hw_otherwise = Result{Result::Data, "", c.delta_bytes, c.key_bytes};
    start(true, 3);
    settings([&](PumpSettings& s) { s.bitrate = c.bitrate; });
    frame();
    step();  // the new encoder's key frame
    if (c.request_before) {
      t += 34ms;
      shared->request_key();
      frame();
      step();
      ASSERT_TRUE(last().force);
    }
    // Fill the channel (3 samples) and lose the next one.
    size_t sent = encodes();
    for (int i = 0; i < 200 && encodes() < sent + (c.request_before ? 2 : 3); ++i) {
      t += 34ms;
      frame();
      step();
    }
    ASSERT_FALSE(last().force);
    const auto discarded_at = t;
    ASSERT_EQ(samples().size(), 3u);  // the track writer catches up
    sent = encodes();
    while (encodes() == sent && t - discarded_at < 5s) {
      t += 34ms;
      frame();
      step();
    }
    ASSERT_GT(encodes(), sent);
    EXPECT_TRUE(last().force);
    EXPECT_LE(t - discarded_at, c.within) << std::chrono::duration<double>(t - discarded_at).count() << " s";
  }
}

TEST_F(PumpLoopTest, SoftwareOnlySwitchesEncoders) {
  start();
  settings([](PumpSettings& s) { s.software_only = true; });
  frame();
  step();
  EXPECT_EQ(last().name, "openh264");
  EXPECT_TRUE(last().force);
  ASSERT_EQ(enc->software_calls.size(), 1u);
  EXPECT_EQ(enc->software_calls[0], (std::pair<uint32_t, uint8_t>{6'000'000, 24}));

  settings([](PumpSettings& s) { s.software_only = false; });
  t += 40ms;
  frame();
  step();
  EXPECT_EQ(last().name, "mediafoundation");
  EXPECT_TRUE(last().force);
  EXPECT_TRUE(enc->selects.back().allow_hw);

  settings([](PumpSettings& s) { s.software_only = true; });
  t += 40ms;
  frame();
  step();
  EXPECT_EQ(last().name, "openh264");
  EXPECT_TRUE(last().force);
  EXPECT_EQ(enc->software_calls.size(), 2u);

  // A size change makes a new encoder too.
  t += 40ms;
  frame(128, 96);
  step();
  EXPECT_EQ(enc->software_calls.size(), 3u);
  EXPECT_EQ(last().width, 128u);
  EXPECT_EQ(shared->stats().width, 128u);
}

TEST_F(PumpLoopTest, SelectionFallbackSwitchesHardwareOffForTheSession) {
  enc->hw_works = false;  // selection with hardware allowed answers openh264
  start();
  for (int i = 0; i < 5; ++i) {
    frame();
    step();
    t += 40ms;
  }
  EXPECT_EQ(enc->selects.size(), 1u);
  EXPECT_FALSE(loop->hw_allowed());
  auto calls = enc->log->encodes_copy();
  EXPECT_TRUE(calls[0].force);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_FALSE(calls[i].force);
}

TEST_F(PumpLoopTest, SoftwareEncoderGetsOversizedFramesScaledToFit) {
  enc->hw_works = false;
  start();
  for (int i = 0; i < 3; ++i) {
    frame(4096, 2304);
    step();
    t += 6s;
  }
  auto calls = enc->log->encodes_copy();
  ASSERT_EQ(calls.size(), 3u);
  for (auto& c : calls) {
    EXPECT_EQ(c.width, 3840u);
    EXPECT_EQ(c.height, 2160u);
  }
  // Rate-limited: at 0 s and 12 s, not at 6 s.
  EXPECT_EQ(logs.count(Level::Warn, "klatka 4096x2304 ponad limit kodera programowego - skaluje do 3840x2160"), 2u);
  EXPECT_EQ(shared->stats().width, 4096u);

  struct Case {
    uint64_t w, h, tw, th;
  } fits[] = {{4096, 2304, 3840, 2160}, {2304, 4096, 2160, 3840}, {5000, 1000, 3840, 768},
              {3840, 2160, 3840, 2160}, {4000, 2160, 3840, 2072}, {3000, 3000, 2160, 2160}};
  for (const auto& c : fits)
    EXPECT_EQ(fit_to_software_limit(c.w, c.h), (std::pair<uint64_t, uint64_t>{c.tw, c.th})) << c.w << "x" << c.h;
}

TEST_F(PumpLoopTest, EndsOnStopClosedChannelOrNoEncoder) {
  start();
  shared->request_stop();
  EXPECT_FALSE(loop->pass());

  shared = std::make_shared<PumpShared>(640);
  start();
  rx.close();
  frame();
  EXPECT_FALSE(loop->pass());

  shared = std::make_shared<PumpShared>(640);
  enc->select_error = "brak kodera";
  start();
  frame();
  EXPECT_FALSE(loop->pass());
  EXPECT_EQ(logs.count(Level::Error, "koder H.264: brak kodera"), 1u);
}

TEST(PumpRates, BoostBitrateIsClamped) {
  struct Case {
    uint32_t in, out;
  } cases[] = {{1'000'000, 8'000'000}, {6'000'000, 18'000'000}, {20'000'000, 40'000'000}, {4'294'967'295u, 40'000'000}};
  for (const auto& c : cases) EXPECT_EQ(boost_bitrate(c.in), c.out);
}

TEST_F(PumpLoopTest, KeyFrameRequestsAreServedAtMostEvery300Milliseconds) {
  start();
  frame();
  step();  // the new encoder's own key frame
  const size_t forced_before = enc->log->encode_count();
  // 50 requests in one second, a frame every 20 ms.
  for (int i = 0; i < 50; ++i) {
    t += 20ms;
    shared->request_key();
    frame();
    step();
  }
  size_t forced = 0;
  const auto calls = enc->log->encodes_copy();
  for (size_t i = forced_before; i < calls.size(); ++i) forced += calls[i].force ? 1 : 0;
  EXPECT_EQ(forced, 4u);  // at 20, 320, 620 and 920 ms
  // The request in between stays raised and is served once the gap is over.
  EXPECT_TRUE(shared->key_wanted());
  t += 280ms;
  frame();
  step();
  EXPECT_TRUE(last().force);
  EXPECT_FALSE(shared->key_wanted());
  // A first request after a quiet time is served at once.
  t += 5s;
  frame();
  step();
  t += 40ms;
  shared->request_key();
  frame();
  step();
  EXPECT_TRUE(last().force);
}

// The budget is the target, or the link's send limit when that is lower.
TEST_F(PumpLoopTest, SentBytesStayWithinTheBudgetOverAnyFiveSeconds) {
  struct Case {
    uint32_t bitrate, send_limit;
    double budget;  // bit/s
  };
  for (const Case c : {Case{100'000, 0, 100'000}, Case{300'000, 100'000, 100'000}, Case{300'000, 500'000, 300'000}}) {
    SCOPED_TRACE(testing::Message() << c.bitrate << " " << c.send_limit);
    // Each frame 2,000 bytes at 30 fps is 480 kbit/s, over every budget.
    shared = std::make_shared<PumpShared>(1920);
    enc = std::make_shared<FakePumpEncoders>();
    enc->hw_otherwise = Result{Result::Data, "", 2000};
    start();
    settings([&](PumpSettings& s) {
      s.bitrate = c.bitrate;
      s.send_limit = c.send_limit;
    });
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> sent;
    const auto begin = t;
    for (int i = 0; i < 900; ++i) {  // 30 s
      frame();
      step();
      for (auto& s : samples()) sent.emplace_back(t, s.data.size());
      t += 33ms;
      if (i % 150 == 0) shared->request_key();  // requests wait for the budget too
    }
    const double budget = 1.25 * c.budget / 8 * 5;
    for (auto from = begin; from + 5s <= t; from += 100ms) {
      size_t bytes = 0;
      for (const auto& [at, n] : sent) {
        if (at >= from && at < from + 5s) bytes += n;
      }
      EXPECT_LE(bytes, budget) << std::chrono::duration<double>(from - begin).count();
    }
    // Not starved either: close to the budget overall.
    size_t total = 0;
    for (const auto& [at, n] : sent) total += n;
    EXPECT_GE(total * 8.0 / 30, c.budget);
  }
}

// A sharp fall of the target (a link that just stepped down) empties the
// budget: what it held would go at once into a link already over, on top of
// what refills.
TEST_F(PumpLoopTest, ASharpFallOfTheTargetEmptiesTheBudget) {
  struct Case {
    uint32_t to;      // bit/s after the fall from 6 Mbit/s
    double at_most;   // bytes sent in the second after it
  };
  // 2,000-byte frames at 30 fps are 480 kbit/s: under the first target, so
  // the bucket is full at the fall, and over every second one.
  for (const Case c : {Case{100'000, kSentFill * 100'000 / 8 + 2000}, Case{300'000, kSentFill * 300'000 / 8 + 2000}}) {
    SCOPED_TRACE(c.to);
    shared = std::make_shared<PumpShared>(1920);
    enc = std::make_shared<FakePumpEncoders>();
    enc->hw_otherwise = Result{Result::Data, "", 2000};
    start();
    settings([](PumpSettings& s) { s.bitrate = 6'000'000; });
    for (int i = 0; i < 90; ++i) {
      frame();
      step();
      t += 33ms;
    }
    samples();
    settings([&](PumpSettings& s) { s.bitrate = c.to; });
    size_t bytes = 0, frames = 0;
    for (int i = 0; i < 30; ++i) {
      frame();
      step();
      for (auto& s : samples()) {
        bytes += s.data.size();
        ++frames;
      }
      t += 33ms;
    }
    EXPECT_LE(bytes, c.at_most);
    EXPECT_GE(frames, 1u);  // the stream goes on at the new rate
  }
}

// After a fall on a link that refuses large key frames, a key frame asked
// for waits only for room for one within its limit, not for one as large as
// the last key frame at the old rate (a whole bucket).
TEST_F(PumpLoopTest, AfterAFallALimitedKeyFrameWaitsForItsLimitOnly) {
  enc->hw_otherwise = Result{Result::Data, "", 2000, 200'000};
  start();
  settings([](PumpSettings& s) { s.bitrate = 6'000'000; });
  frame();
  step();
  t += 3s;
  frame();
  shared->request_limited_key();
  step();
  ASSERT_TRUE(last().force);
  for (int i = 0; i < 60; ++i) {
    t += 33ms;
    frame();
    step();
  }
  settings([](PumpSettings& s) { s.bitrate = 1'000'000; });
  const auto fell = t;
  shared->request_key();
  const size_t before = encodes();
  while (encodes() == before && t - fell < 3s) {
    t += 33ms;
    frame();
    step();
  }
  ASSERT_GT(encodes(), before);
  EXPECT_TRUE(last().force);
  // 37,500 bytes (0.3 s of 1 Mbit/s) refill in 0.29 s; a whole bucket in 0.96 s.
  EXPECT_LE(t - fell, 400ms) << std::chrono::duration<double>(t - fell).count() << " s";
}

// Between frames the encoder thread sleeps until the next thing it times is
// due (each timed wake-up costs CPU), not in 10 ms steps; new frames, key
// requests and stop wake it sooner. Each row: how long one pass without a
// new frame blocks at least, in real time (the waits never end early).
TEST_F(PumpLoopTest, AnIdlePassSleepsUntilTheNextTimer) {
  struct Row {
    const char* state;
    std::function<void()> set_up;
    std::chrono::milliseconds at_least;
  };
  const Row rows[] = {
      {"still screen already topped up: the heartbeat is 2 s away",
       [this] {
         frame();
         step();
         t += 300ms;
         step();  // the boost
         ASSERT_EQ(encodes(), 2u);
         t += 100ms;
       },
       50ms},
      {"moving screen between frames: the still boost is 200 ms away",
       [this] {
         frame();
         step();
         t += 100ms;
       },
       50ms},
      {"a frame held until it is due in 17 ms",
       [this] {
         frame();
         step();
         t += 13ms;
         frame();
         step();
         ASSERT_EQ(encodes(), 1u);
       },
       15ms},
      {"a key request held back by the gap between requests",
       [this] {
         frame();
         step();
         t += 40ms;
         frame();
         shared->request_key();
         step();  // served: the gap starts
         ASSERT_EQ(encodes(), 2u);
         t += 40ms;
         frame();
         step();  // a plain frame
         shared->request_key();
         t += 100ms;
       },
       50ms},
  };
  for (const auto& row : rows) {
    enc = std::make_shared<FakePumpEncoders>();
    shared = std::make_shared<PumpShared>(1920);
    start();
    row.set_up();
    const size_t before = encodes();
    const auto t0 = std::chrono::steady_clock::now();
    step();
    const auto blocked = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(blocked, row.at_least) << row.state;
    EXPECT_EQ(encodes(), before) << row.state;
  }
}

// The session's claim on the encoder the host set up ahead is served by the
// pump's first main encoder, the one that would take it; later encoders (a
// new frame size here) serve nothing more. A pump whose selection fails
// serves it as well: it never needs the encoder.
TEST_F(PumpLoopTest, TheFirstMainEncoderServesTheSessionsClaim) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "selection fails" : "selection works");
    boost::asio::thread_pool pool(1);
    enc = std::make_shared<FakePumpEncoders>();
    if (fails) enc->select_error = "brak kodera";
    auto standby = std::make_shared<EncoderStandby>(enc, pool);
    const EncoderSettings size{.width = 64, .height = 48, .bitrate = 6'000'000, .fps = 30};
    auto waiting = standby->claim(size);  // another session, still waiting
    start(false);
    loop->serve_on_first_encoder(standby->claim(size));
    EXPECT_EQ(standby->claims(), 2u);
    std::promise<void> prepared;  // the set-up ahead is done before the first frame
    boost::asio::post(pool, [&prepared] { prepared.set_value(); });
    ASSERT_EQ(prepared.get_future().wait_for(10s), std::future_status::ready);
    frame();
    if (fails) {
      EXPECT_FALSE(loop->pass());
    } else {
      step();
    }
    EXPECT_EQ(standby->claims(), 1u);
    EXPECT_EQ(enc->taken_count(), fails ? 0u : 1u);
    if (!fails) {
      t += 1s;
      frame(96, 54);
      step();
      EXPECT_EQ(enc->select_count(), 2u);
      EXPECT_EQ(standby->claims(), 1u);
    }
    waiting.reset();
    EXPECT_EQ(standby->claims(), 0u);
    loop.reset();
    pool.join();
    // Set up twice: for the two waiting, then again for the one left.
    EXPECT_EQ(enc->prepares_copy().size(), 2u);
    EXPECT_FALSE(enc->held_copy());
  }
}
