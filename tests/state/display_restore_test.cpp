/*
 * Exercises a list of display names stored as a JSON array: its text form, the way adding and
 * removing names rewrites the file, and the replay of the listed names through a callback. In the
 * file tests a step works on what the step before it left on disk, so the order of the calls
 * matters.
 */
#include <gtest/gtest.h>

#include "state/display_restore.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_core::state;
using Names = std::vector<std::string>;

TEST(DisplayRestore, TextForms) {
  EXPECT_EQ(display_restore_to_json({"\\\\.\\DISPLAY1", "HDMI-1"}), R"(["\\\\.\\DISPLAY1","HDMI-1"])");
  EXPECT_EQ(display_restore_from_str(R"(["\\\\.\\DISPLAY1","HDMI-1"])"), (Names{"\\\\.\\DISPLAY1", "HDMI-1"}));
  EXPECT_EQ(display_restore_from_str(" [ ] "), Names{});
  // The top level must be an array of strings with nothing after it: `["a"] ]` fails on the second
  // bracket, and `[` fails because it is never closed.
  for (std::string_view bad : {"[1]", "[null]", R"(["a",2])", "{}", R"("a")", "[", R"(["a"] ])"}) {
    EXPECT_FALSE(display_restore_from_str(bad)) << bad;
  }
  // Only the start of the message is compared, so the text after it may change freely.
  EXPECT_TRUE(display_restore_from_str("[1]").error().starts_with("invalid type: integer `1`, expected a string"));
  EXPECT_TRUE(display_restore_from_str("{}").error().starts_with("invalid type: map, expected a sequence"));
}

TEST(DisplayRestore, FileKeepsEachNameOnceAndIsNeverEmpty) {
  const tqv_test::TempDir dir;
  const auto file = dir / "display-restore.json";
  display_restore_add(file, "A");
  display_restore_add(file, "B");
  EXPECT_EQ(tqv_test::read_file(file), R"(["A","B"])");
  display_restore_add(file, "A");  // listed once, at the end
  EXPECT_EQ(tqv_test::read_file(file), R"(["B","A"])");
  display_restore_remove(file, "B");
  EXPECT_EQ(tqv_test::read_file(file), R"(["A"])");
  display_restore_remove(file, "missing");
  EXPECT_EQ(tqv_test::read_file(file), R"(["A"])");
  display_restore_remove(file, "A");  // the last name deletes the file
  EXPECT_FALSE(fs::exists(file));

  // A malformed file counts as empty and is replaced.
  tqv_test::write_file(file, "[1,");
  EXPECT_EQ(read_display_restore(file), Names{});
  display_restore_add(file, "C");
  EXPECT_EQ(tqv_test::read_file(file), R"(["C"])");
}

TEST(DisplayRestore, AtStartEveryListedDisplayIsPutBackOnceInOrder) {
  const tqv_test::TempDir dir;
  const auto file = dir / "display-restore.json";
  std::vector<std::string> calls;
  // The file does not exist yet; that counts as an empty list, so the callback must not run.
  restore_listed_displays(file, [&](const std::string& n) { calls.push_back(n); });
  EXPECT_TRUE(calls.empty());

  tqv_test::write_file(file, R"(["D1","D2","D3"])");
  restore_listed_displays(file, [&](const std::string& n) { calls.push_back(n); });
  EXPECT_EQ(calls, (Names{"D1", "D2", "D3"}));
  // Once the names have been handed out the file is gone, so the next start does not put the same
  // displays back again.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
