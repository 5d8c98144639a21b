// Display selection and display-mode changes of a running session, on the
// fake platform, whose successful mode changes resize its displays.
#include <gtest/gtest.h>

#include "running_rig.hpp"
#include "session/task/display_holders.hpp"
#include "support/log_capture.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using platform::FakePlatform;
using M = SessionMsg;

namespace {

constexpr std::uint32_t kAll = platform::kAllDisplays;
const std::vector<platform::DisplayMode> kModes = {{800, 600}, {1024, 768}, {1280, 720}, {1600, 900}, {1920, 1080}};

std::shared_ptr<FakePlatform> two_displays() {
  auto p = std::make_shared<FakePlatform>();
  p->set_screens({{0, 1920, 1080, "A"}, {1, 1280, 1024, "B"}});
  p->set_modes(0, kModes);
  p->set_modes(1, {{800, 600}, {1024, 768}, {1280, 1024}});
  return p;
}

json resize(std::uint32_t w, std::uint32_t h, std::uint32_t ow, std::uint32_t oh, bool changed) {
  return {{"t", "resize"}, {"w", w}, {"h", h}, {"original_w", ow}, {"original_h", oh}, {"changed", changed}};
}

json only(tqv_test::RecordingControl& control) {
  auto sent = control.take();
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? json() : sent[0];
}

}  // namespace

TEST(DisplayArms, SelectingADisplay) {
  tqv_test::RunningRig rig(two_displays());
  rig.handle(M::Authorized{tqv_test::perm_all(true)});
  rig.control->take();
  const auto captures = rig.f.platform->captures().size();

  struct Case {
    std::uint32_t id;
    bool all_supported;
    json active;  // after the request
    bool restarts;
  };
  const std::vector<Case> cases = {
      {5, false, 0, false},            // no such display
      {kAll, false, 0, false},         // all together is not possible here
      {1, false, 1, true},
      {kAll, true, nullptr, true},
      {0, true, 0, true},
  };
  size_t expected_captures = captures;
  for (const auto& c : cases) {
    rig.f.platform->set_all_displays(c.all_supported ? std::optional(platform::ScreenInfo{kAll, 3200, 1080, "All"})
                                                     : std::nullopt);
    rig.handle(M::SelectDisplay{c.id});
    const json d = only(*rig.control);
    EXPECT_EQ(d["t"], "displays") << c.id;
    EXPECT_EQ(d["active"], c.active) << c.id;
    EXPECT_EQ(d["all"], c.active.is_null()) << c.id;
    EXPECT_EQ(d["all_supported"], c.all_supported) << c.id;
    EXPECT_EQ(d["screens"].size(), 2u);
    if (c.restarts) ++expected_captures;
    ASSERT_EQ(rig.f.platform->captures().size(), expected_captures) << c.id;
    EXPECT_EQ(rig.running->pump()->display(), c.active.is_null() ? kAll : c.active.get<std::uint32_t>());
  }
  // The capture follows at the display's width.
  rig.handle(M::SelectDisplay{1});
  rig.control->take();
  EXPECT_EQ(rig.f.platform->last_capture()->display(), 1u);
  EXPECT_EQ(rig.running->pump()->capture_width(), 1280u);

  rig.handle(M::Displays{});
  EXPECT_EQ(only(*rig.control)["active"], 1);
}

TEST(DisplayArms, AModeThatFitsTheWindowAndItsRestore) {
  tqv_test::LogCapture logs;
  tqv_test::RunningRig rig(two_displays());
  rig.handle(M::Authorized{tqv_test::perm_all(true)});
  rig.control->take();
  const auto captures = rig.f.platform->captures().size();

  rig.handle(M::Resize{1300, 800, false});
  EXPECT_EQ(only(*rig.control), resize(1280, 720, 1920, 1080, true));
  EXPECT_EQ(rig.f.platform->mode_changes(), (std::vector<FakePlatform::ModeChange>{{0, 1280, 720}}));
  EXPECT_EQ(rig.waited, 200ms);  // the size came at once; then the settling pause
  EXPECT_EQ(rig.f.platform->captures().size(), captures + 1);
  EXPECT_EQ(rig.running->pump()->capture_width(), 1280u);
  EXPECT_EQ(logs.count(log::Level::Info, "sesja s1: rozdzielczosc ekranu 0 -> 1280x720 (okno 1300x800)"), 1u);
  EXPECT_TRUE(rig.running->mode_record().changed);
  EXPECT_EQ(display_mode_holders(*rig.f.platform, 0), 1u);

  // A smaller window again: the former size stays the display's own.
  rig.handle(M::Resize{1100, 800, false});
  EXPECT_EQ(only(*rig.control), resize(1024, 768, 1920, 1080, true));

  // The same size once more is answered at once.
  rig.handle(M::Resize{1100, 800, false});
  EXPECT_EQ(only(*rig.control), resize(1024, 768, 1920, 1080, true));
  EXPECT_EQ(rig.waited, 0ms);
  EXPECT_EQ(rig.f.platform->mode_changes().size(), 2u);

  rig.handle(M::Resize{0, 0, true});
  EXPECT_EQ(only(*rig.control), resize(1920, 1080, 1920, 1080, false));
  EXPECT_EQ(rig.f.platform->mode_restores(), std::vector<uint32_t>{0});
  EXPECT_FALSE(rig.running->mode_record().changed);
  EXPECT_EQ(display_mode_holders(*rig.f.platform, 0), 0u);

  // A window as large as the display changes nothing.
  rig.handle(M::Resize{2560, 1440, false});
  EXPECT_EQ(only(*rig.control), resize(1920, 1080, 1920, 1080, false));
  EXPECT_EQ(rig.waited, 0ms);
  EXPECT_EQ(rig.f.platform->mode_changes().size(), 2u);
}

TEST(DisplayArms, AChangedModeIsPutBackBeforeAnotherDisplayIsTouched) {
  // Before a resize on another display, before a display switch, and at the end.
  for (int how = 0; how < 3; ++how) {
    tqv_test::RunningRig rig(two_displays());
    rig.handle(M::Authorized{tqv_test::perm_all(true)});
    rig.handle(M::Resize{1300, 800, false});
    rig.control->take();
    if (how == 0) {
      rig.f.shared->active_display = 1;
      rig.handle(M::Resize{1100, 900, false});
      EXPECT_EQ(only(*rig.control), resize(1024, 768, 1280, 1024, true));
      EXPECT_EQ(rig.f.platform->mode_restores(), std::vector<uint32_t>{0});
      EXPECT_EQ(rig.f.platform->mode_changes(), (std::vector<FakePlatform::ModeChange>{{0, 1280, 720}, {1, 1024, 768}}));
      EXPECT_EQ(rig.running->mode_record().display, 1u);
    } else if (how == 1) {
      rig.handle(M::SelectDisplay{1});
      EXPECT_EQ(rig.f.platform->mode_restores(), std::vector<uint32_t>{0});
      EXPECT_FALSE(rig.running->mode_record().changed);
    } else {
      rig.end();
      EXPECT_EQ(rig.f.platform->mode_restores(), std::vector<uint32_t>{0});
    }
    EXPECT_EQ(rig.f.platform->displays()[0].w, 1920u) << how;
  }
}

TEST(DisplayArms, ResizeEdgeCases) {
  tqv_test::LogCapture logs;
  // While all displays are streamed together: ignored without an answer.
  {
    auto p = two_displays();
    p->set_all_displays(platform::ScreenInfo{kAll, 3200, 1080, "All"});
    tqv_test::RunningRig rig(p);
    rig.handle(M::SelectDisplay{kAll});
    rig.control->take();
    rig.handle(M::Resize{1300, 800, false});
    EXPECT_TRUE(rig.control->take().empty());
    EXPECT_TRUE(p->mode_changes().empty());
  }
  // A display that never takes the new size: answered after 3 s with the
  // size it has.
  {
    auto p = two_displays();
    p->set_apply_modes(false);
    tqv_test::RunningRig rig(p);
    rig.handle(M::Resize{1300, 800, false});
    EXPECT_EQ(only(*rig.control), resize(1920, 1080, 1920, 1080, true));
    EXPECT_EQ(rig.waited, 3200ms);
  }
  // A failed change: logged, answered with the unchanged sizes.
  {
    auto p = two_displays();
    p->set_mode_result(std::unexpected(std::string("ChangeDisplaySettingsEx: -2")));
    tqv_test::RunningRig rig(p);
    rig.handle(M::Resize{1300, 800, false});
    EXPECT_EQ(only(*rig.control), resize(1920, 1080, 1920, 1080, false));
    EXPECT_EQ(rig.waited, 0ms);
    EXPECT_EQ(logs.count(log::Level::Warn, "sesja s1: zmiana rozdzielczosci: ChangeDisplaySettingsEx: -2"), 1u);
    EXPECT_EQ(display_mode_holders(*p, 0), 0u);
  }
  // Without modes (one fixed mode, as on Xvfb): unchanged sizes at once.
  {
    auto p = std::make_shared<FakePlatform>();
    tqv_test::RunningRig rig(p);
    rig.handle(M::Resize{1300, 800, false});
    EXPECT_EQ(only(*rig.control), resize(1920, 1080, 1920, 1080, false));
    EXPECT_TRUE(p->mode_changes().empty());
  }
}

TEST(DisplayArms, TwoSessionsOnOneDisplayRestoreItOnlyWhenTheLastLetsGo) {
  auto p = two_displays();
  auto runtime = std::make_shared<async::Runtime>();
  auto a = std::make_unique<tqv_test::RunningRig>(p, runtime);
  tqv_test::RunningRig b(p, runtime);
  a->handle(M::Resize{1300, 800, false});
  EXPECT_EQ(only(*a->control), resize(1280, 720, 1920, 1080, true));
  // The second sees the first one's mode as the display's size.
  b.handle(M::Resize{1000, 700, false});
  EXPECT_EQ(only(*b.control), resize(800, 600, 1280, 720, true));
  EXPECT_EQ(display_mode_holders(*p, 0), 2u);

  // The first session ends: the other's mode stays.
  a->end();
  a.reset();
  EXPECT_TRUE(p->mode_restores().empty());
  EXPECT_EQ(p->displays()[0].w, 800u);

  b.end();
  EXPECT_EQ(p->mode_restores(), std::vector<uint32_t>{0});
  EXPECT_EQ(p->displays()[0], (platform::ScreenInfo{0, 1920, 1080, "A"}));
  EXPECT_EQ(display_mode_holders(*p, 0), 0u);
}

TEST(DisplayHolders, ASessionWithoutAHoldRestoresOnlyADisplayNobodyHolds) {
  FakePlatform p;
  EXPECT_TRUE(release_display_mode(p, 0, false));
  ASSERT_TRUE(set_held_display_mode(p, 0, 800, 600, false));
  ASSERT_TRUE(set_held_display_mode(p, 0, 1024, 768, true));  // the same holder again
  EXPECT_EQ(display_mode_holders(p, 0), 1u);
  EXPECT_FALSE(release_display_mode(p, 0, false));
  EXPECT_EQ(p.mode_restores(), std::vector<uint32_t>{0});
  EXPECT_TRUE(release_display_mode(p, 0, true));
  EXPECT_EQ(p.mode_restores(), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(display_mode_holders(p, 0), 0u);
  // A failed change makes no holder.
  p.set_mode_result(std::unexpected(std::string("x")));
  EXPECT_FALSE(set_held_display_mode(p, 0, 800, 600, false));
  EXPECT_EQ(display_mode_holders(p, 0), 0u);
}
