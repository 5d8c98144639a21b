/*
 * Checks how the list of displays is ordered, described to callers, joined into one virtual
 * display and cached, and how capture sizes and frame intervals are worked out. The list functions
 * are tested on fixed lists of desktop rectangles given as left, top, right and bottom. The cache
 * tests use a fixture whose clock and display list the test controls, so ageing is checked without
 * waiting.
 */
#include "platform/displays.hpp"

#include <gtest/gtest.h>

#include "platform/capture_sizes.hpp"

namespace {

using namespace tqv_core::platform;
using namespace std::chrono_literals;

// The primary is the display at 0,0. Indexes and the numbers in the names follow the sorted list:
// B lands at index 2, so it is "Display 3", and its width is 0 - (-1280) = 1280.
TEST(Displays, PrimaryComesFirstOthersKeepOrder) {
  std::vector<DisplayInfo> list = {
      {"A", 1920, 0, 3840, 1080},
      {"B", -1280, 0, 0, 1024},
      {"P", 0, 0, 1920, 1080},
      {"C", 0, 1080, 1920, 2160},
  };
  sort_displays(list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].device_name, "P");
  EXPECT_EQ(list[1].device_name, "A");
  EXPECT_EQ(list[2].device_name, "B");
  EXPECT_EQ(list[3].device_name, "C");

  auto infos = screen_infos(list);
  EXPECT_EQ(infos[0], (ScreenInfo{0, 1920, 1080, "Display 1"}));
  EXPECT_EQ(infos[2], (ScreenInfo{2, 1280, 1024, "Display 3"}));
}

// The box keeps its left and top edges, and an odd size loses a pixel at the right or bottom. In
// the last case the width is 1920 + 1281 = 3201, cut to 3200, so the right edge is -1281 + 3200 =
// 1919. The height 1081 becomes 1080, with the bottom at 1079.
TEST(Displays, VirtualEntryIsTheEvenedBoundingBox) {
  struct Case {
    std::vector<DisplayInfo> list;
    std::optional<DisplayInfo> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"P", 0, 0, 1921, 1081}}, DisplayInfo{"*", 0, 0, 1920, 1080}},
      {{{"P", 0, 0, 1920, 1080}, {"R", 1920, 0, 3841, 1081}}, DisplayInfo{"*", 0, 0, 3840, 1080}},
      {{{"P", 0, 0, 1920, 1080}, {"L", -1281, -1, 0, 1024}}, DisplayInfo{"*", -1281, -1, 1919, 1079}},
  };
  for (const auto& c : cases) EXPECT_EQ(virtual_display(c.list), c.want);
}

TEST(Displays, AllDisplaysOnlyWithTwoOrMore) {
  EXPECT_EQ(all_displays_info({}), std::nullopt);
  EXPECT_EQ(all_displays_info({{"P", 0, 0, 1920, 1080}}), std::nullopt);
  EXPECT_EQ(all_displays_info({{"P", 0, 0, 1920, 1080}, {"R", 1920, 0, 3841, 1081}}),
            (ScreenInfo{kAllDisplays, 3840, 1080, "All displays"}));
}

// Counting the enumerations shows whether a lookup used the cached list or fetched a new one.
struct CacheFixture {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
  int enumerations = 0;
  std::vector<DisplayInfo> list{{"P", 0, 0, 1920, 1080}, {"R", 1920, 0, 3840, 1080}};
  DisplayCache cache{[this] {
                       ++enumerations;
                       return list;
                     },
                     [this] { return now; }};
};

// The clock does not move here, so a changed list is seen only after refresh.
TEST(Displays, CacheLookupPicksByIndex) {
  CacheFixture f;
  f.cache.refresh();
  EXPECT_EQ(f.cache.lookup(1)->device_name, "R");
  EXPECT_EQ(f.cache.lookup(7)->device_name, "P");  // past the end: the first
  EXPECT_EQ(f.cache.lookup(kAllDisplays), (DisplayInfo{"*", 0, 0, 3840, 1080}));
  f.list.clear();
  f.cache.refresh();
  EXPECT_EQ(f.cache.lookup(0), std::nullopt);
  EXPECT_EQ(f.cache.lookup(kAllDisplays), std::nullopt);
  f.list = {{"P", 0, 0, 1920, 1080}};
  f.cache.refresh();
  EXPECT_EQ(f.cache.lookup(kAllDisplays), (DisplayInfo{"*", 0, 0, 1920, 1080}));  // one display is still "*"
}

TEST(Displays, CacheIsReenumeratedAfterTwoSeconds) {
  CacheFixture f;
  f.cache.refresh();
  ASSERT_EQ(f.enumerations, 1);
  f.now += 2s;  // exactly 2 s is still fresh
  f.cache.lookup(0);
  EXPECT_EQ(f.enumerations, 1);
  f.now += 1ms;
  f.list[0].device_name = "Q";
  EXPECT_EQ(f.cache.lookup(0)->device_name, "Q");
  EXPECT_EQ(f.enumerations, 2);
  // The last stamp was taken at 102.001 s and the clock now reads 92.001 s. The age is negative,
  // so nothing is fetched again.
  f.now -= 10s;  // a stamp in the future counts as fresh
  f.cache.lookup(0);
  EXPECT_EQ(f.enumerations, 2);
}

// Sizes are never enlarged, are rounded down to even numbers and are at least 2. For 1366x768 at
// 1000, the height is 768 * 1000 / 1366 = 562.2, so 562. The interval is whole milliseconds, 1000
// / 60 giving 16, and a rate of 0 counts as 1.
TEST(CaptureSizes, TargetSizeAndInterval) {
  struct Case {
    uint32_t w, h, max, tw, th;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 1280, 720}, {1920, 1080, 1920, 1920, 1080}, {1920, 1080, 5000, 1920, 1080},
      {1366, 768, 1000, 1000, 562},  {1920, 1080, 0, 2, 2},          {1921, 1081, 4000, 1920, 1080},
      {1920, 1080, 3, 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_target_size(c.w, c.h, c.max), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h << " " << c.max;
  EXPECT_EQ(frame_interval_ms(0), 1000u);
  EXPECT_EQ(frame_interval_ms(1), 1000u);
  EXPECT_EQ(frame_interval_ms(2), 500u);
  EXPECT_EQ(frame_interval_ms(60), 16u);
}

}  // namespace
