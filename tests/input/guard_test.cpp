#include <gtest/gtest.h>

#include "input/input_guard.hpp"

using namespace tqv_core::input;
namespace p = tqv_core::platform;

namespace {
InputGuard::Probe answer(p::WindowProbe probe, int* calls = nullptr) {
  return [probe, calls] {
    if (calls) ++*calls;
    return probe;
  };
}
const p::WindowProbe kOwn = p::WindowProbe::own("(5,5): pid 7 'Tovana'");
const p::WindowProbe kElevated = p::WindowProbe::elevated("pierwszy plan: pid 9 'root' (administrator)");
const p::WindowProbe kNone = p::WindowProbe::none();
}  // namespace

TEST(InputGuard, OwnAndElevatedWindowsAreWithheld) {
  InputGuard guard;
  const p::InputEvent events[] = {p::MouseMove{0.1, 0.1}, p::MouseButton{0, true}, p::Wheel{0, 120},
                                  p::Key{"KeyA", {}, true}};
  for (const auto& e : events) {
    EXPECT_EQ(guard.decide(e, answer(kOwn)), (GuardDecision{false, "own_window", kOwn.description}));
    EXPECT_EQ(guard.decide(e, answer(kElevated)), (GuardDecision{false, "elevated", kElevated.description}));
    EXPECT_EQ(guard.decide(e, answer(kNone)), GuardDecision{});
  }
}

TEST(InputGuard, ReleaseFollowsItsPress) {
  InputGuard guard;
  int calls = 0;
  // Pressed over the own window, released elsewhere: the release stays withheld.
  EXPECT_FALSE(guard.decide(p::MouseButton{0, true}, answer(kOwn)).inject);
  auto release = guard.decide(p::MouseButton{0, false}, answer(kNone, &calls));
  EXPECT_EQ(release, (GuardDecision{false, "own_window", kOwn.description}));
  EXPECT_EQ(calls, 0);

  // Pressed elsewhere, released over the own window: the release goes through.
  EXPECT_TRUE(guard.decide(p::Key{"KeyA", {}, true}, answer(kNone)).inject);
  EXPECT_TRUE(guard.decide(p::Key{"KeyA", {}, false}, answer(kOwn)).inject);

  // Auto-repeat into the own window is withheld, but the release still
  // closes the press that went through.
  EXPECT_TRUE(guard.decide(p::Key{"Enter", {}, true}, answer(kNone)).inject);
  EXPECT_FALSE(guard.decide(p::Key{"Enter", {}, true}, answer(kOwn)).inject);
  EXPECT_TRUE(guard.decide(p::Key{"Enter", {}, false}, answer(kOwn)).inject);

  // A release without a press seen has nothing to release: withheld without
  // a look and without a reason to tell.
  calls = 0;
  EXPECT_EQ(guard.decide(p::Key{"KeyB", {}, false}, answer(kNone, &calls)), (GuardDecision{false, {}, {}}));
  EXPECT_EQ(guard.decide(p::MouseButton{1, false}, answer(kNone, &calls)), (GuardDecision{false, {}, {}}));
  EXPECT_EQ(calls, 0);
}

TEST(InputGuard, ResetForgetsPresses) {
  InputGuard guard;
  guard.decide(p::MouseButton{2, true}, answer(kNone));
  guard.reset();
  EXPECT_TRUE(guard.release_held().empty());
  EXPECT_FALSE(guard.decide(p::MouseButton{2, false}, answer(kNone)).inject);
}

TEST(InputGuard, ReleaseHeldGivesTheReleasesOfInjectedPresses) {
  InputGuard guard;
  guard.decide(p::Key{"ShiftLeft", {}, true}, answer(kNone));
  guard.decide(p::Key{"KeyA", {"Shift"}, true}, answer(kNone));
  guard.decide(p::Key{"KeyB", {}, true}, answer(kOwn));  // withheld: nothing to release
  guard.decide(p::Key{"KeyC", {}, true}, answer(kNone));
  guard.decide(p::Key{"KeyC", {}, false}, answer(kNone));  // already released
  guard.decide(p::MouseButton{0, true}, answer(kNone));
  guard.decide(p::MouseButton{2, true}, answer(kElevated));
  const std::vector<p::InputEvent> expected = {p::Key{"KeyA", {}, false}, p::Key{"ShiftLeft", {}, false},
                                               p::MouseButton{0, false}};
  EXPECT_EQ(guard.release_held(), expected);
  EXPECT_TRUE(guard.release_held().empty());
}
