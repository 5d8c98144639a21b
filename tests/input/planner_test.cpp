#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/input_planner.hpp"
#include "input/refused_warning.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core::input;
namespace p = tqv_core::platform;

namespace {

constexpr uint16_t kCtrlL = 29, kCtrlR = 97, kShiftL = 42, kAltL = 56, kC = 46, kA = 30;

KeyAction down(uint16_t k) { return {k, true}; }
KeyAction up(uint16_t k) { return {k, false}; }
std::vector<Action> keys(std::initializer_list<KeyAction> l) { return {l.begin(), l.end()}; }
std::vector<Action> click(uint8_t button, int times) {
  std::vector<Action> out;
  for (int i = 0; i < times; ++i) {
    out.emplace_back(ButtonAction{button, true});
    out.emplace_back(ButtonAction{button, false});
  }
  return out;
}
p::Key key(std::string code, std::vector<std::string> mods, bool is_down) {
  return p::Key{std::move(code), std::move(mods), is_down};
}

const p::DisplayInfo kFirst{"A", 0, 0, 1920, 1080};
const p::DisplayInfo kSecond{"B", 1920, 0, 3200, 1024};

}  // namespace

TEST(InputPlanner, PointerLandsOnDisplayPixels) {
  struct Case {
    p::DisplayInfo display;
    double x, y;
    PointerTo expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {kFirst, 0.5, 0.5, {960, 540}},  {kFirst, 0, 0, {0, 0}},         {kFirst, 1, 1, {1919, 1079}},
      {kFirst, -0.2, 7, {0, 1079}},    {kSecond, 0, 0, {1920, 0}},     {kSecond, 1, 0.5, {3199, 512}},
      {p::DisplayInfo{"N", -1280, -200, 0, 824}, 0, 0, {-1280, -200}}, {kFirst, nan, 0.25, {0, 270}},
  };
  InputPlanner planner;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.display.device_name << " " << c.x << "," << c.y);
    EXPECT_EQ(planner.plan(p::MouseMove{c.x, c.y}, c.display), std::vector<Action>{c.expected});
  }
  EXPECT_TRUE(planner.plan(p::MouseMove{0.5, 0.5}, std::nullopt).empty());
}

TEST(InputPlanner, ButtonsMapToXButtons) {
  InputPlanner planner;
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {255, 3}};
  for (auto [dom, x] : cases) {
    std::vector<Action> press{ButtonAction{x, true}}, release{ButtonAction{x, false}};
    EXPECT_EQ(planner.plan(p::MouseButton{dom, true}, std::nullopt), press);
    EXPECT_EQ(planner.plan(p::MouseButton{dom, false}, std::nullopt), release);
  }
  EXPECT_FALSE(planner.holds_anything());
}

TEST(InputPlanner, WheelClicksKeepTheRemainder) {
  struct Step {
    double dx, dy;
    std::vector<Action> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<Step>> scripts = {
      {{0, 120, click(kButtonWheelDown, 1)}},
      {{0, 60, {}}, {0, 60, click(kButtonWheelDown, 1)}},
      {{0, -240, click(kButtonWheelUp, 2)}},
      {{0, 0, {}}},
      {{1.5, 0, {}}},
      {{0, 100, {}}, {0, -100, {}}, {0, 100, {}}},  // a reversal cancels the remainder
      {{360, 0, click(kButtonWheelRight, 3)}, {-130, 0, click(kButtonWheelLeft, 1)}},
      {{0, 90, {}}, {0, nan, {}}, {0, 30, click(kButtonWheelDown, 1)}},
      // More notches than a wheel turns in one event are dropped whole (the
      // remainder too), on each axis by itself; the limit itself still goes.
      {{0, 1e300, {}}, {0, 60, {}}},
      {{0, 90, {}}, {0, (kMaxWheelClicksPerEvent + 1) * 120.0, {}}, {0, 30, {}}},
      {{0, kMaxWheelClicksPerEvent * 120.0, click(kButtonWheelDown, kMaxWheelClicksPerEvent)}},
      {{0, -kMaxWheelClicksPerEvent * 120.0 - 119, click(kButtonWheelUp, kMaxWheelClicksPerEvent)}},
      {{1e308, 1e308, {}}, {-1e308, -1e308, {}}},
      {{1e308, 120, click(kButtonWheelDown, 1)}},
      {{120, 120, [] {
          auto v = click(kButtonWheelDown, 1);
          auto h = click(kButtonWheelRight, 1);
          v.insert(v.end(), h.begin(), h.end());
          return v;
        }()}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    InputPlanner planner;
    for (const auto& s : scripts[i]) EXPECT_EQ(planner.plan(p::Wheel{s.dx, s.dy}, std::nullopt), s.expected);
  }
}

TEST(InputPlanner, ModifiersAreReconciled) {
  struct Script {
    std::vector<p::Key> events;
    std::vector<std::vector<Action>> expected;
  };
  const Script scripts[] = {
      // KeyC with Control while nothing is held, then its release.
      {{key("KeyC", {"Control"}, true), key("KeyC", {"Control"}, false)},
       {keys({down(kCtrlL), down(kC), up(kCtrlL)}), keys({up(kC)})}},
      // Control already held by remote input: only the key.
      {{key("ControlRight", {}, true), key("KeyC", {"Control"}, true)}, {keys({down(kCtrlR)}), keys({down(kC)})}},
      // Unknown names are ignored; several modifiers are released in reverse.
      {{key("KeyA", {"Shift", "Super", "Alt"}, true)},
       {keys({down(kShiftL), down(kAltL), down(kA), up(kAltL), up(kShiftL)})}},
      // A key without an entry still gets its modifiers pressed and let go.
      {{key("Lang1", {"Control"}, true)}, {keys({down(kCtrlL), up(kCtrlL)})}},
      {{key("Pause", {}, true), key("Pause", {}, false)}, {keys({down(119)}), keys({up(119)})}},
      // A modifier remote input holds whose release was lost is let go before
      // a key whose list does not name it, and is no longer held after.
      {{key("ControlLeft", {}, true), key("KeyC", {}, true), key("KeyC", {}, false), key("KeyA", {}, true)},
       {keys({down(kCtrlL)}), keys({up(kCtrlL), down(kC)}), keys({up(kC)}), keys({down(kA)})}},
      // Only the modifiers the list leaves out go; the named one stays held.
      {{key("ShiftLeft", {}, true), key("ControlRight", {}, true), key("KeyA", {"Shift"}, true)},
       {keys({down(kShiftL)}), keys({down(kCtrlR)}), keys({up(kCtrlR), down(kA)})}},
      // A family is named by any of its names; OS keys are Meta's.
      {{key("ControlRight", {}, true), key("OSLeft", {}, true), key("AltRight", {}, true),
        key("KeyA", {"Ctrl", "Meta", "AltGraph"}, true)},
       {keys({down(kCtrlR)}), keys({down(125)}), keys({down(100)}), keys({down(kA)})}},
      // The right Alt is AltGr on many layouts and often left out of the
      // list: it stays down.
      {{key("AltRight", {}, true), key("KeyA", {}, true)}, {keys({down(100)}), keys({down(kA)})}},
      // A key release, or a modifier key itself, lets nothing go.
      {{key("ShiftLeft", {}, true), key("KeyA", {}, false), key("ControlLeft", {}, true)},
       {keys({down(kShiftL)}), keys({up(kA)}), keys({down(kCtrlL)})}},
  };
  for (size_t i = 0; i < std::size(scripts); ++i) {
    SCOPED_TRACE(i);
    InputPlanner planner;
    for (size_t j = 0; j < scripts[i].events.size(); ++j)
      EXPECT_EQ(planner.plan(scripts[i].events[j], std::nullopt), scripts[i].expected[j]) << j;
  }
}

TEST(InputPlanner, HeldModifierSetFollowsPressAndRelease) {
  InputPlanner planner;
  planner.plan(key("ShiftLeft", {}, true), std::nullopt);
  planner.plan(key("ControlRight", {}, true), std::nullopt);
  EXPECT_EQ(planner.held_modifiers(), (std::vector<std::string>{"ShiftLeft", "ControlRight"}));
  planner.plan(key("ShiftLeft", {}, false), std::nullopt);
  EXPECT_EQ(planner.held_modifiers(), (std::vector<std::string>{"ControlRight"}));
  // Modifiers pressed around a key are not held afterwards.
  planner.plan(key("KeyA", {"Control", "Alt"}, true), std::nullopt);
  EXPECT_EQ(planner.held_modifiers(), (std::vector<std::string>{"ControlRight"}));
}

TEST(InputPlanner, ReleaseAllLetsGoOfEverythingHeld) {
  InputPlanner planner;
  planner.plan(key("ShiftLeft", {}, true), std::nullopt);
  planner.plan(key("KeyA", {"Shift"}, true), std::nullopt);
  planner.plan(key("KeyC", {"Shift", "Control"}, true), std::nullopt);  // Control pressed and released at once
  planner.plan(key("Lang1", {"Shift"}, true), std::nullopt);            // never reached the host
  planner.plan(p::MouseButton{0, true}, std::nullopt);
  planner.plan(p::MouseButton{2, true}, std::nullopt);
  planner.plan(p::MouseButton{2, false}, std::nullopt);
  planner.plan(p::Wheel{0, 100}, std::nullopt);
  ASSERT_TRUE(planner.holds_anything());

  std::vector<Action> expected = keys({up(kC), up(kA), up(kShiftL)});
  expected.emplace_back(ButtonAction{1, false});
  EXPECT_EQ(planner.release_all(), expected);
  EXPECT_FALSE(planner.holds_anything());
  EXPECT_TRUE(planner.release_all().empty());
  // The wheel remainder went with the session.
  EXPECT_TRUE(planner.plan(p::Wheel{0, 20}, std::nullopt).empty());
}

TEST(RefusedInputWarning, OneWarningPerThreeSeconds) {
  tqv_test::LogCapture logs;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RefusedInputWarning warning([&] { return now; });
  int logged = 0;
  for (int i = 0; i < 100; ++i) {
    logged += warning.refused("brak XTest");
    now += std::chrono::milliseconds(10);
  }
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "SendInput odrzucone przez system: brak XTest"), 1u);
  now += std::chrono::milliseconds(1990);  // 2.99 s after the first
  EXPECT_FALSE(warning.refused("x"));
  now += std::chrono::milliseconds(10);
  EXPECT_TRUE(warning.refused("x"));
}
