#include "platform/capture/capture_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "support/log_capture.hpp"

namespace {

using namespace tqv_core::platform;
using namespace std::chrono_literals;
using tqv_core::media::I420Frame;
using Time = std::chrono::steady_clock::time_point;

// A scripted world for one capture loop run on the test's thread: time
// passes only through sleeps and waits, and the loop is stopped when the
// clock reaches the end of the scenario.
struct World : CaptureClock {
  Time t{std::chrono::seconds(1000)};
  Time start = t;
  Time end = t + 10s;
  CaptureShared shared;

  Time now() override { return t; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    advance(d);
  }
  void advance(std::chrono::nanoseconds d) {
    t += d;
    if (t >= end) shared.stop.store(true);
  }
  std::chrono::milliseconds since_start() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start); }

  // ---- the layer ----
  uint32_t w = 64, h = 36;
  int failing_opens = 0;  // the first n openings fail; -1: all fail
  int opens = 0, open_attempts = 0;
  bool gdi_ok = true;
  int gdi_opens = 0, gdi_grabs = 0;
  bool gdi_changes = false;  // a new GDI picture at every grab
  uint8_t desktop_value = 100;
  // Called for each acquire with the time since start; the default brings the
  // first image at once and nothing after it.
  std::function<std::expected<AcquiredFrame, std::string>(int call, std::chrono::milliseconds)> script;
  std::chrono::milliseconds wait_when_changed{1};
  bool lend = false;        // the source lends its image (rows padded) instead of copying it
  int dirty_acquires = 0;   // acquires that found the lent image not put back

  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<I420Frame> frames;
  std::vector<std::chrono::milliseconds> frame_times;
};

class Source : public DuplicationSource {
 public:
  explicit Source(World& w) : w_(w) {}
  uint32_t width() const override { return w_.w; }
  uint32_t height() const override { return w_.h; }
  std::expected<AcquiredFrame, std::string> acquire(std::chrono::milliseconds timeout) override {
    int call = calls_++;
    std::expected<AcquiredFrame, std::string> f;
    if (w_.script) {
      f = w_.script(call, w_.since_start());
    } else {
      f = AcquiredFrame{};
      f->desktop_changed = call == 0;
    }
    bool anything = f && (f->desktop_changed || f->pointer_moved);
    if (!lent_.empty() && std::count(lent_.begin(), lent_.end(), w_.desktop_value) != std::ssize(lent_))
      ++w_.dirty_acquires;
    if (f && f->desktop_changed) have_image_ = true;
    w_.advance(anything ? w_.wait_when_changed : timeout);
    return f;
  }
  bool copy_image(std::vector<uint8_t>& out) override {
    if (!have_image_) return false;
    out.assign(size_t{w_.w} * w_.h * 4, w_.desktop_value);
    return true;
  }
  std::optional<ImageView> image_view() override {
    if (!w_.lend || !have_image_) return std::nullopt;
    const size_t stride = size_t{w_.w} * 4 + 16;
    if (lent_.empty()) lent_.assign(stride * w_.h, w_.desktop_value);
    return ImageView{lent_.data(), stride, lent_.size()};
  }

 private:
  World& w_;
  int calls_ = 0;
  bool have_image_ = false;
  std::vector<uint8_t> lent_;
};

class Gdi : public GdiSurface {
 public:
  explicit Gdi(World& w) : w_(w) {}
  bool grab(std::vector<uint8_t>& out) override {
    ++w_.gdi_grabs;
    uint8_t v = w_.gdi_changes ? static_cast<uint8_t>(w_.gdi_grabs) : 200;
    out.assign(size_t{w_.w} * w_.h * 4, v);
    return true;
  }

 private:
  World& w_;
};

class Backend : public CaptureBackend {
 public:
  explicit Backend(World& w) : w_(w) {}
  std::expected<std::unique_ptr<DuplicationSource>, std::string> open_duplication(const DisplayInfo&) override {
    ++w_.open_attempts;
    if (w_.failing_opens < 0 || w_.open_attempts <= w_.failing_opens)
      return std::unexpected(std::string("Unspecified error (0x80004005)"));
    ++w_.opens;
    return std::make_unique<Source>(w_);
  }
  std::unique_ptr<GdiSurface> open_gdi(const DisplayInfo&) override {
    ++w_.gdi_opens;
    if (!w_.gdi_ok) return nullptr;
    return std::make_unique<Gdi>(w_);
  }

 private:
  World& w_;
};

void run(World& w, std::string name = "DP-1", uint32_t fps = 60, uint32_t max_width = 4096) {
  Backend backend(w);
  CaptureParams params{DisplayInfo{name, 0, 0, static_cast<int32_t>(w.w), static_cast<int32_t>(w.h)}, fps, max_width,
                       [&](I420Frame f) {
                         w.frames.push_back(std::move(f));
                         w.frame_times.push_back(w.since_start());
                       }};
  capture_loop(backend, w, params, w.shared);
}

TEST(CaptureLoop, StillScreenGivesOneFrameFromDuplication) {
  World w;
  run(w);
  ASSERT_EQ(w.frames.size(), 1u);
  EXPECT_LE(w.frame_times[0], 1ms);  // the first image may go at once
  EXPECT_EQ(w.gdi_opens, 0);
  EXPECT_EQ(w.opens, 1);
  EXPECT_EQ(w.shared.error(), std::nullopt);
}

TEST(CaptureLoop, SilentOpeningGetsOneGdiPictureAfter300ms) {
  World w;
  w.script = [](int, auto) { return AcquiredFrame{}; };  // never an image
  run(w);
  ASSERT_EQ(w.frames.size(), 1u);
  EXPECT_GE(w.frame_times[0], 300ms);
  EXPECT_LT(w.frame_times[0], 340ms);
  EXPECT_EQ(w.gdi_grabs, 1);
  EXPECT_EQ(w.frames[0].data[0], ((220 * 200 + 128) >> 8) + 16);  // GDI's grey, not the desktop's
}

// A first acquire slower than the stand-in's wait that brings the image:
// that image alone goes, with no older GDI picture just before it.
TEST(CaptureLoop, SlowFirstImageGivesNoGdiStandIn) {
  World w;
  w.wait_when_changed = 400ms;
  run(w);
  ASSERT_EQ(w.frames.size(), 1u);
  EXPECT_EQ(w.gdi_grabs, 0);
  EXPECT_NE(w.frames[0].data[0], ((220 * 200 + 128) >> 8) + 16);
}

// Copied or converted where it lies, the picture is the same, and the lent
// image is given back without the pointer in it.
TEST(CaptureLoop, PointerMovesMakeFramesWithThePointerAtItsNewPlace) {
  for (bool lend : {false, true}) {
  SCOPED_TRACE(lend ? "lent image" : "copied image");
  World w;
  w.lend = lend;
  w.w = 64;
  w.h = 32;
  w.desktop_value = 255;
  PointerShape black{PointerShape::Color, 4, 4, 16, std::vector<uint8_t>(64, 0)};
  for (size_t i = 3; i < 64; i += 4) black.buffer[i] = 255;
  w.script = [&](int call, auto) {
    AcquiredFrame f;
    if (call == 0) {
      f.desktop_changed = true;
      f.pointer_moved = f.pointer_visible = true;
      f.new_shape = black;
    }
    if (call == 50) {  // the pointer moves, the desktop does not
      f.pointer_moved = f.pointer_visible = true;
      f.pointer_x = 40;
      f.pointer_y = 20;
    }
    return f;
  };
  run(w);
  ASSERT_EQ(w.frames.size(), 2u);
  auto y = [](const I420Frame& f, int x, int yy) { return f.data[yy * f.width + x]; };
  EXPECT_EQ(y(w.frames[0], 1, 1), 16);   // black pointer at the corner
  EXPECT_EQ(y(w.frames[0], 41, 21), 235);
  EXPECT_EQ(y(w.frames[1], 1, 1), 235);  // moved away
  EXPECT_EQ(y(w.frames[1], 41, 21), 16);
  EXPECT_EQ(w.dirty_acquires, 0);
  }
}

TEST(CaptureLoop, AtMostOneFramePerInterval) {
  World w;
  w.end = w.start + 1s;
  w.script = [](int, auto) {
    AcquiredFrame f;
    f.desktop_changed = true;
    return f;
  };
  w.wait_when_changed = 5ms;  // changes far faster than 60 fps
  run(w);
  ASSERT_GT(w.frames.size(), 40u);
  EXPECT_LE(w.frames.size(), 1000u / 16 + 1);
  for (size_t i = 1; i < w.frame_times.size(); ++i) EXPECT_GE(w.frame_times[i] - w.frame_times[i - 1], 16ms);
}

TEST(CaptureLoop, FrameSizesFollowTheMaximumWidth) {
  struct Case {
    uint32_t w, h, max, tw, th;
  };
  for (auto c : {Case{192, 108, 128, 128, 72}, Case{136, 76, 100, 100, 54}, Case{64, 36, 0, 2, 2}}) {
    World w;
    w.w = c.w;
    w.h = c.h;
    w.end = w.start + 100ms;
    run(w, "DP-1", 60, c.max);
    ASSERT_EQ(w.frames.size(), 1u);
    EXPECT_EQ(w.frames[0].width, c.tw);
    EXPECT_EQ(w.frames[0].height, c.th);
    EXPECT_EQ(w.frames[0].data.size(), c.tw * c.th * 3 / 2);
  }
}

TEST(CaptureLoop, ThreeFailedOpeningsLeadToGdiPeriodsAndBack) {
  World w;
  w.failing_opens = 3;
  w.end = w.start + 40s;
  tqv_test::LogCapture logs;
  run(w, "DP-1", 10);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "DXGI: otwarcie duplikacji DP-1: Unspecified error (0x80004005)"), 3u);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "przechwytywanie przez GDI (DP-1)"), 1u);
  // Three 300 ms pauses, then GDI; the static GDI picture is sent again once a second.
  ASSERT_FALSE(w.frames.empty());
  EXPECT_EQ(w.frame_times[0], 900ms);
  size_t gdi_frames = 0;
  for (auto t : w.frame_times) gdi_frames += t < 30900ms;
  EXPECT_GE(gdi_frames, 29u);
  EXPECT_LE(gdi_frames, 31u);
  EXPECT_GE(w.gdi_grabs, 290);  // one grab per interval of 100 ms
  // After 30 s duplication is opened again and delivers its own first image.
  EXPECT_EQ(w.opens, 1);
  EXPECT_GE(w.frame_times.back(), 30900ms);
  EXPECT_EQ(w.shared.error(), std::nullopt);
}

TEST(CaptureLoop, OpeningsKeepFailingThreeAtATimeBetweenGdiPeriods) {
  World w;
  w.failing_opens = -1;
  w.gdi_changes = true;
  w.end = w.start + 61500ms;  // 0.9 s, 30 s of GDI, 0.9 s, GDI again
  tqv_test::LogCapture logs;
  run(w, "DP-1", 60);
  EXPECT_EQ(w.open_attempts, 6);
  EXPECT_EQ(logs.count("przechwytywanie przez GDI (DP-1)"), 2u);
  // Changing GDI pictures go out once per interval.
  EXPECT_GT(w.frames.size(), 3000u);
}

TEST(CaptureLoop, AllDisplaysEntryIsCapturedByGdiOnly) {
  World w;
  w.end = w.start + 65s;
  tqv_test::LogCapture logs;
  run(w, "*", 30);
  EXPECT_EQ(w.open_attempts, 0);
  EXPECT_EQ(logs.count("przechwytywanie przez GDI (*)"), 3u);
  EXPECT_FALSE(w.frames.empty());
}

TEST(CaptureLoop, GdiFailuresSetTheLastError) {
  World w;
  w.failing_opens = -1;
  w.gdi_ok = false;
  w.end = w.start + 3s;
  run(w);
  EXPECT_EQ(w.shared.error(), std::optional<std::string>("GDI: brak dostepu do pulpitu"));
  // 3 x 300 ms, then 1 s after the failed GDI set-up, then openings again.
  ASSERT_GE(w.sleeps.size(), 4u);
  EXPECT_EQ(w.sleeps[3], 1000ms);
  EXPECT_TRUE(w.frames.empty());
}

TEST(CaptureLoop, OpenFailureIsTheLastErrorUntilAFrame) {
  World w;
  w.failing_opens = 1;
  w.script = [&](int call, auto) -> std::expected<AcquiredFrame, std::string> {
    if (call < 10) return AcquiredFrame{};
    AcquiredFrame f;
    f.desktop_changed = call == 10;
    return f;
  };
  w.end = w.start + 100ms;
  run(w);
  EXPECT_EQ(w.shared.error(), std::optional<std::string>("DXGI: Unspecified error (0x80004005)"));
}

TEST(CaptureLoop, RunErrorReopensAtOnce) {
  World w;
  int runs = 0;
  w.script = [&](int call, auto) -> std::expected<AcquiredFrame, std::string> {
    if (call == 0) ++runs;
    if (runs == 1 && call == 3) return std::unexpected(std::string("access lost"));
    AcquiredFrame f;
    f.desktop_changed = call == 0;
    return f;
  };
  w.end = w.start + 1s;
  tqv_test::LogCapture logs;
  run(w);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Debug, "DXGI: access lost"), 1u);
  EXPECT_EQ(w.opens, 2);
  EXPECT_TRUE(w.sleeps.empty());
  EXPECT_EQ(w.frames.size(), 2u);  // each run sends its first image
}

TEST(CaptureLoop, StopEndsTheLoopWithinOneInterval) {
  World w;
  w.end = w.start + 24h;
  int calls = 0;
  w.script = [&](int, auto) {
    if (++calls == 20) w.shared.stop.store(true);
    return AcquiredFrame{};
  };
  run(w);
  EXPECT_EQ(calls, 20);
}

}  // namespace
