/*
 * Checks how a display mode is chosen, applied and put back, using a fake display layer that
 * records its calls and a restore record in a temporary directory. Two table tests cover the pure
 * functions for choosing a mode and for the text of a record entry. Most others go through
 * ModesFixture: set_mode finds the display in the cache, notes its original mode in the record and
 * asks the backend for the change, while restore uses the entry and removes it. The fixture's
 * clock stands still, so a test that changes the display list must refresh the cache itself.
 */
#include "platform/display_modes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tqv_core::platform;

// A mode must fit the request in both directions, and the largest score wins. The score is the
// area, cut to 0.6 when the shape differs from the original's. For 1000x700, 1024x768 does not
// fit, which leaves 800x600. A request that is not smaller than the original in at least one
// direction gives no mode.
TEST(BestDisplayMode, Table) {
  const std::vector<DisplayMode> modes = {{800, 600}, {1024, 768}, {1280, 720}, {1280, 1024}, {1600, 900}, {1920, 1080}};
  struct Case {
    std::vector<DisplayMode> modes;
    uint32_t rw, rh, ow, oh;
    std::optional<DisplayMode> want;
  };
  const Case cases[] = {
      {{{800, 600}, {1024, 768}}, 1000, 700, 1920, 1080, DisplayMode{800, 600}},
      {modes, 1920, 1200, 1920, 1080, std::nullopt},  // not smaller
      {modes, 1920, 1080, 1920, 1080, std::nullopt},
      {modes, 1700, 1000, 1920, 1080, DisplayMode{1600, 900}},  // same shape wins
      // 1280x1024 scores 0.6 * 1310720 = 786432 < 1280x720's 921600
      {modes, 1300, 1050, 1920, 1080, DisplayMode{1280, 720}},
      {modes, 700, 500, 1920, 1080, std::nullopt},  // below 800x600
      // equal scores: the later one in the list
      {{{1000, 800}, {800, 1000}}, 1900, 1070, 1920, 1080, DisplayMode{800, 1000}},
      {modes, 3000, 900, 1920, 1080, DisplayMode{1600, 900}},  // only the height is smaller
  };
  for (const auto& c : cases)
    EXPECT_EQ(best_display_mode(c.modes, c.rw, c.rh, c.ow, c.oh), c.want) << c.rw << "x" << c.rh;
}

// The part after the last @ counts as a mode only if it reads as a size. So "a@b@640x480" splits
// into the name "a@b" and 640x480, while "odd@name" stays whole as a name. Writing the entry must
// give back the same text, since the name is what finds the display later.
TEST(RestoreEntry, TextRoundTrip) {
  struct Case {
    std::string text;
    RestoreEntry entry;
  };
  const Case cases[] = {
      {"DP-1@1920x1080", {"DP-1", DisplayMode{1920, 1080}}},
      {"DP-1", {"DP-1", std::nullopt}},
      {"\\\\.\\DISPLAY1", {"\\\\.\\DISPLAY1", std::nullopt}},
      {"odd@name", {"odd@name", std::nullopt}},
      {"a@b@640x480", {"a@b", DisplayMode{640, 480}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_restore_entry(c.text), c.entry) << c.text;
    EXPECT_EQ(restore_entry_text(c.entry), c.text);
  }
}

// A display layer that records what it was asked.
class FakeModes : public ModeBackend {
 public:
  // Keyed by device name. Erasing an entry makes current_mode fail for that display.
  std::map<std::string, DisplayMode> current;
  std::vector<DisplayMode> offered;
  // Zero means success. Separate codes let a test refuse the letterbox attempt and still accept
  // the plain one.
  int letterbox_code = 0;
  int plain_code = 0;
  int restore_code = 0;
  // Filled before the result code is chosen, so refused attempts are listed too, in the order they
  // were made.
  std::vector<std::string> calls;

  std::optional<DisplayMode> current_mode(const std::string& d) override {
    auto it = current.find(d);
    if (it == current.end()) return std::nullopt;
    return it->second;
  }
  std::vector<DisplayMode> list_modes(const std::string&) override { return offered; }
  int change_mode(const std::string& d, const DisplayMode& m, bool letterbox) override {
    calls.push_back(fmt::format("{} {}x{}{}", d, m.width, m.height, letterbox ? " letterbox" : ""));
    int code = letterbox ? letterbox_code : plain_code;
    // Only a successful change becomes the current mode, so a second set_mode sees the first one's
    // result and not the original.
    if (code == 0) current[d] = m;
    return code;
  }
  int restore_mode(const std::string& d, const std::optional<DisplayMode>& original) override {
    calls.push_back(original ? fmt::format("restore {} {}x{}", d, original->width, original->height)
                             : fmt::format("restore {}", d));
    if (original) current[d] = *original;
    return restore_code;
  }
};

// A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters, as they are built from top to bottom: file needs dir, and
// modes needs cache, backend and file. The cache's functions read list and now at each call, so
// tests can change both after construction.
struct ModesFixture {
  tqv_test::TempDir dir;
  std::filesystem::path file = dir.path() / "display-restore.json";
  std::chrono::steady_clock::time_point now{};
  std::vector<DisplayInfo> list{{"DP-1", 0, 0, 1920, 1080}, {"HDMI-1", 1920, 0, 3840, 1080}};
  DisplayCache cache{[this] { return list; }, [this] { return now; }};
  FakeModes backend;
  DisplayModes modes{cache, backend, DisplayRestoreFile(file)};
  ModesFixture() {
    cache.refresh();
    backend.current = {{"DP-1", {1920, 1080}}, {"HDMI-1", {1920, 1080}}};
  }
};

TEST(DisplayModes, ListIsSortedWithoutDuplicates) {
  ModesFixture f;
  f.backend.offered = {{1920, 1080}, {800, 600}, {1920, 1080}, {1280, 1024}, {1280, 720}, {800, 600}};
  // Sorted by width, then by height: 1280x720 comes before 1280x1024, though it was offered later.
  EXPECT_EQ(f.modes.modes(0), (std::vector<DisplayMode>{{800, 600}, {1280, 720}, {1280, 1024}, {1920, 1080}}));
  EXPECT_TRUE(f.modes.modes(kAllDisplays).empty());
  f.list.clear();
  f.cache.refresh();
  EXPECT_TRUE(f.modes.modes(0).empty());
}

// 1280:1024 is 1.25 and 1920:1080 is about 1.78, so the shapes differ. The letterbox attempt
// succeeds and no plain call follows. The record holds the mode from before the change, not the
// new one.
TEST(DisplayModes, OtherProportionsTryLetterboxFirst) {
  ModesFixture f;
  tqv_test::LogCapture logs;
  ASSERT_TRUE(f.modes.set_mode(0, 1280, 1024));
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"DP-1 1280x1024 letterbox"}));
  EXPECT_EQ(logs.count("ekran 0: tryb 1280x1024 z pasami (DMDFO_CENTER): 0"), 1u);
  EXPECT_EQ(logs.count("ekran 0 (DP-1): tryb 1280x1024 (oryginal 1920x1080, inne proporcje)"), 1u);
  EXPECT_EQ(read(f.file), R"(["DP-1@1920x1080"])");
}

TEST(DisplayModes, SameProportionsGoStraightToThePlainChange) {
  ModesFixture f;
  tqv_test::LogCapture logs;
  ASSERT_TRUE(f.modes.set_mode(1, 1280, 720));
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"HDMI-1 1280x720"}));
  EXPECT_EQ(logs.count("ekran 1 (HDMI-1): tryb 1280x720 (oryginal 1920x1080)"), 1u);
}

TEST(DisplayModes, RefusedLetterboxFallsBackToPlain) {
  ModesFixture f;
  f.backend.letterbox_code = -5;
  ASSERT_TRUE(f.modes.set_mode(0, 1024, 768));
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"DP-1 1024x768 letterbox", "DP-1 1024x768"}));
}

// Each step fails at an earlier point than a real change: first both attempts are refused, then
// the target is not a single display, then the current mode is unknown, and last no display is
// left. When both attempts fail, the error carries the plain attempt's code, -2, and not the
// letterbox's -5.
TEST(DisplayModes, FailuresAndTheRestoreRecord) {
  ModesFixture f;
  f.backend.letterbox_code = -5;
  f.backend.plain_code = -2;
  EXPECT_EQ(f.modes.set_mode(0, 1024, 768), std::unexpected(std::string("ChangeDisplaySettingsEx: -2")));
  EXPECT_FALSE(std::filesystem::exists(f.file));  // the entry is withdrawn again
  EXPECT_EQ(f.modes.set_mode(kAllDisplays, 1024, 768), std::unexpected(std::string("brak monitora")));
  f.backend.current.erase("DP-1");
  EXPECT_EQ(f.modes.set_mode(0, 1024, 768), std::unexpected(std::string("EnumDisplaySettings")));
  f.list.clear();
  f.cache.refresh();
  EXPECT_EQ(f.modes.set_mode(0, 1024, 768), std::unexpected(std::string("brak monitora")));
}

// At the second change DP-1 already runs at 1600x900, but the record must keep 1920x1080, or
// restore would bring back a mode that was itself a change. Restoring display 0 removes just its
// own entry; HDMI-1's stays.
TEST(DisplayModes, SecondChangeKeepsTheFirstOriginalAndRestorePutsItBack) {
  ModesFixture f;
  tqv_test::LogCapture logs;
  ASSERT_TRUE(f.modes.set_mode(0, 1600, 900));
  ASSERT_TRUE(f.modes.set_mode(0, 1280, 720));
  ASSERT_TRUE(f.modes.set_mode(1, 1280, 720));
  EXPECT_EQ(read(f.file), R"(["DP-1@1920x1080","HDMI-1@1920x1080"])");
  f.modes.restore(0);
  EXPECT_EQ(f.backend.calls.back(), "restore DP-1 1920x1080");
  EXPECT_EQ(logs.count("DP-1: przywrocony tryb oryginalny (0)"), 1u);
  EXPECT_EQ(read(f.file), R"(["HDMI-1@1920x1080"])");
  // kAllDisplays does not mean every changed display: HDMI-1 is still in the record, yet the last
  // call remains the one for DP-1.
  f.modes.restore(kAllDisplays);  // nothing
  EXPECT_EQ(f.backend.calls.back(), "restore DP-1 1920x1080");
}

TEST(DisplayModes, RestoreAtStartPutsBackEveryListedNameEvenIfGone) {
  ModesFixture f;
  tqv_test::LogCapture logs;
  {
    // The inner block closes the stream, so the text is on disk before the record is read.
    std::ofstream out(f.file);
    out << R"(["GONE-1","DP-1@1280x1024"])";
  }
  // Both restores fail with the same code, so what becomes of each entry depends on whether its
  // name is in the display list: GONE-1 is not, DP-1 is.
  f.backend.restore_code = -1;
  f.modes.restore_all_listed();
  EXPECT_EQ(f.backend.calls, (std::vector<std::string>{"restore GONE-1", "restore DP-1 1280x1024"}));
  // A display that is gone leaves the record; one still attached whose
  // restore failed stays in it for the next start.
  EXPECT_EQ(logs.count("GONE-1: przywrocony tryb oryginalny (-1)"), 1u);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Warn,
                       "DP-1: tryb oryginalny nie przywrocony (1280x1024, kod -1) - sprobuje przy nastepnym starcie"),
            1u);
  EXPECT_EQ(read(f.file), R"(["DP-1@1280x1024"])");
  // The kept entry is tried again with the same mode. Once it succeeds, the record is empty and
  // its file is removed.
  f.backend.restore_code = 0;
  f.modes.restore_all_listed();
  EXPECT_EQ(f.backend.calls.back(), "restore DP-1 1280x1024");
  EXPECT_FALSE(std::filesystem::exists(f.file));
}

TEST(DisplayModes, UnreadableRecordCountsAsEmptyAndIsReplaced) {
  ModesFixture f;
  {
    std::ofstream out(f.file);
    out << "{not json";
  }
  f.modes.restore_all_listed();
  EXPECT_TRUE(f.backend.calls.empty());
  ASSERT_TRUE(f.modes.set_mode(1, 1280, 720));
  EXPECT_EQ(read(f.file), R"(["HDMI-1@1920x1080"])");
}

// Without a path, add has nowhere to write, and entries then reads back as empty.
TEST(DisplayModes, NoStateDirectoryWritesNothing) {
  DisplayRestoreFile none(std::nullopt);
  none.add("DP-1", DisplayMode{1, 1});
  EXPECT_TRUE(none.entries().empty());
}

}  // namespace
