/*
 * Checks the helpers that turn a file list into sizes and top-level paths, and the one that turns
 * platform screens into records. Each keeps the order of its input.
 */
#include <gtest/gtest.h>

#include "order/file_selection.hpp"

namespace {

namespace fs = std::filesystem;
using tqv_core::records::FileEntry;
using namespace tqv_core::order;

TEST(FileSelection, FileSizes) {
  EXPECT_TRUE(collect_file_sizes({}).empty());
  EXPECT_TRUE(collect_file_sizes({{0, "docs", 0, true}, {1, "docs/sub", 0, true}}).empty());
  // The folder flag decides what is left out, not the size: the empty file stays with 0. The last
  // size is the largest uint64_t, so a signed or narrower type on the way would change it.
  const std::vector<FileEntry> list{{0, "docs", 0, true}, {1, "docs/a.txt", 12, false}, {2, "empty", 0, false},
                                    {3, "z", 18446744073709551615ull, false}};
  EXPECT_EQ(collect_file_sizes(list), (std::vector<std::pair<std::string, uint64_t>>{
                                          {"docs/a.txt", 12}, {"empty", 0}, {"z", 18446744073709551615ull}}));
}

TEST(FileSelection, TopLevelPathsTable) {
  const fs::path folder = fs::path("/tmp") / "tqv-clip" / "s1" / "7";
  EXPECT_TRUE(collect_top_level_paths({}, folder).empty());
  // A top-level entry is a single plain name. Nested, absolute, empty, "." and ".." names are
  // dropped, as are those with a backslash, a colon or a trailing slash, so no result points
  // outside the folder.
  const std::vector<FileEntry> list{
      {0, "docs", 0, true},     {1, "docs/a.txt", 5, false}, {2, "a.txt", 1, false}, {3, ".", 0, true},
      {4, "..", 0, true},       {5, "a\\b", 1, false},       {6, "C:x", 1, false},   {7, "", 1, false},
      {8, "b.txt", 1, false},   {9, "/abs", 1, false},       {10, "x/", 0, true},
  };
  EXPECT_EQ(collect_top_level_paths(list, folder),
            (std::vector<fs::path>{folder / "docs", folder / "a.txt", folder / "b.txt"}));
}

}  // namespace

#include "order/screen_selection.hpp"

namespace {

TEST(ScreenSelection, MovedOverInOrder) {
  using tqv_core::platform::ScreenInfo;
  EXPECT_TRUE(tqv_core::order::collect_screen_infos({}).empty());
  // Screen 1 is given before screen 0 on purpose: sorting by index would fail here.
  const auto screens =
      tqv_core::order::collect_screen_infos({ScreenInfo{1, 1280, 1024, "Display 2"}, ScreenInfo{0, 1920, 1080, "Display 1"}});
  EXPECT_EQ(screens, (std::vector<tqv_core::records::ScreenInfo>{{1, 1280, 1024, "Display 2"}, {0, 1920, 1080, "Display 1"}}));
}

}  // namespace
