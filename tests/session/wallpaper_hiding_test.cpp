/*
 * Tests two separate parts of hiding the wallpaper. The first is a per-session decision that keeps
 * its memory in a WallpaperState and gets the time, the bitrate and the quality mode with each
 * call, so made-up times stand in for waiting. The second is a holder count shared by the whole
 * process, which turns several holds into one hide and the last release into one restore. Because
 * the count outlives the platform objects, the holder test gives back each hold it takes and ends
 * at zero.
 */
#include "session/wallpaper_hiding.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"

using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using records::QualityMode;

namespace {
// A fixed start instead of now(), so that the limits below are hit to the second.
const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
}

TEST(WallpaperDecision, AutoModeHidesAfterFiveSecondsLowAndShowsAfterThirtyHigh) {
  WallpaperState st;
  EXPECT_FALSE(auto_wallpaper_decision(st, t0, 2'500'000, QualityMode::Auto));
  EXPECT_FALSE(auto_wallpaper_decision(st, t0 + 4s, 2'500'000, QualityMode::Auto));
  // Low since t0, so this is exactly 5 s: the limit itself already counts.
  EXPECT_TRUE(auto_wallpaper_decision(st, t0 + 5s, 2'500'000, QualityMode::Auto));
  EXPECT_TRUE(auto_wallpaper_decision(st, t0 + 6s, 4'000'000, QualityMode::Auto));  // between: no change
  // The 30 s run from here, not from the 4 Mbit/s reading: t0 + 36s is 29 s later and still
  // hidden, t0 + 37s is 30 s and shows.
  EXPECT_TRUE(auto_wallpaper_decision(st, t0 + 7s, 6'500'000, QualityMode::Auto));
  EXPECT_TRUE(auto_wallpaper_decision(st, t0 + 36s, 6'500'000, QualityMode::Auto));
  EXPECT_FALSE(auto_wallpaper_decision(st, t0 + 37s, 6'500'000, QualityMode::Auto));
  // A dip below 6 Mbit/s restarts the 30 s.
  WallpaperState dip;
  auto_wallpaper_decision(dip, t0, 1'000'000, QualityMode::Auto);
  ASSERT_TRUE(auto_wallpaper_decision(dip, t0 + 5s, 1'000'000, QualityMode::Auto));
  auto_wallpaper_decision(dip, t0 + 6s, 7'000'000, QualityMode::Auto);
  auto_wallpaper_decision(dip, t0 + 20s, 5'000'000, QualityMode::Auto);
  auto_wallpaper_decision(dip, t0 + 21s, 7'000'000, QualityMode::Auto);
  // 34 s after the first high reading, but only 19 s after the one that followed the dip. The next
  // line is exactly 30 s after it.
  EXPECT_TRUE(auto_wallpaper_decision(dip, t0 + 40s, 7'000'000, QualityMode::Auto));
  EXPECT_FALSE(auto_wallpaper_decision(dip, t0 + 51s, 7'000'000, QualityMode::Auto));
}

TEST(WallpaperDecision, ModesAndRequests) {
  WallpaperState st;
  EXPECT_TRUE(auto_wallpaper_decision(st, t0, 20'000'000, QualityMode::Speed));
  EXPECT_FALSE(auto_wallpaper_decision(st, t0 + 1s, 20'000'000, QualityMode::Balanced));
  EXPECT_FALSE(auto_wallpaper_decision(st, t0 + 2s, 100'000, QualityMode::Best));
  // A set request beats the mode in both directions: true hides under Best, false shows under
  // Speed.
  st.request = true;
  EXPECT_TRUE(auto_wallpaper_decision(st, t0 + 3s, 20'000'000, QualityMode::Best));
  st.request = false;
  EXPECT_FALSE(auto_wallpaper_decision(st, t0 + 4s, 100'000, QualityMode::Speed));
  // Neither the fixed modes nor the requests leave a decision behind in the state.
  EXPECT_FALSE(st.decided);
}

TEST(WallpaperHolders, OneHideAndOneRestoreForTheWholeProcess) {
  // The host service rebuilt with a new platform object: the old session's
  // release must not undo the new session's hide.
  auto old_platform = std::make_shared<platform::FakePlatform>();
  auto new_platform = std::make_shared<platform::FakePlatform>();
  release_wallpaper_hidden(*old_platform);  // nothing held: nothing happens
  EXPECT_EQ(old_platform->restore_wallpaper_calls(), 0);

  ASSERT_TRUE(hold_wallpaper_hidden(*old_platform));
  ASSERT_TRUE(hold_wallpaper_hidden(*new_platform));
  // The sum is checked, so it does not matter which platform object made the one call.
  EXPECT_EQ(old_platform->hide_wallpaper_calls() + new_platform->hide_wallpaper_calls(), 1);
  EXPECT_EQ(wallpaper_holders(), 2u);
  release_wallpaper_hidden(*old_platform);
  EXPECT_EQ(old_platform->restore_wallpaper_calls() + new_platform->restore_wallpaper_calls(), 0);
  release_wallpaper_hidden(*new_platform);
  // The last holder restores through its own platform.
  EXPECT_EQ(new_platform->restore_wallpaper_calls(), 1);
  EXPECT_EQ(wallpaper_holders(), 0u);

  // A failed hide adds no holder.
  new_platform->set_hide_wallpaper_result(std::unexpected(std::string("brak katalogu stanu")));
  auto failed = hold_wallpaper_hidden(*new_platform);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "brak katalogu stanu");
  EXPECT_EQ(wallpaper_holders(), 0u);
}
