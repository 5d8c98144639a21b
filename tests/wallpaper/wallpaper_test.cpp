#include <gtest/gtest.h>

#include <thread>

#include "startup/core_init.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "state/saved_wallpaper.hpp"
#include "wallpaper/wallpaper_hider.hpp"

using namespace tqv_core::wallpaper;
using tqv_core::state::Saved;
using tqv_core::log::Level;

namespace {

struct Fixture {
  tqv_test::TempDir dir;
  std::filesystem::path file = dir.path() / "wallpaper.json";
  std::shared_ptr<MemoryWallpaperBackend> desktop =
      std::make_shared<MemoryWallpaperBackend>("/home/u/beach.jpg", colorref(1, 2, 3));
  WallpaperHider hider{desktop, [this] { return std::optional(file); }};
};

}  // namespace

TEST(WallpaperHider, HideTwiceRestoreOnce) {
  tqv_test::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.hider.hide());
  EXPECT_EQ(f.desktop->current_wallpaper(), "");
  EXPECT_EQ(f.desktop->current_color(), 0x242120u);
  EXPECT_EQ(tqv_test::read_file(f.file), R"({"wallpaper":"/home/u/beach.jpg","color":197121})");

  ASSERT_TRUE(f.hider.hide());  // the record from before the first hiding stays
  EXPECT_EQ(Saved::from_str(tqv_test::read_file(f.file)), (Saved{"/home/u/beach.jpg", colorref(1, 2, 3)}));

  f.hider.restore();
  EXPECT_EQ(f.desktop->current_wallpaper(), "/home/u/beach.jpg");
  EXPECT_EQ(f.desktop->current_color(), colorref(1, 2, 3));
  EXPECT_FALSE(std::filesystem::exists(f.file));
  EXPECT_EQ(logs.count(Level::Info, "tapeta ukryta"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "tapeta przywrocona"), 1u);

  logs.clear();
  int changes = f.desktop->changes();
  f.hider.restore();  // nothing hidden: nothing done, nothing logged
  EXPECT_EQ(f.desktop->changes(), changes);
  EXPECT_TRUE(logs.records().empty());
}

TEST(WallpaperHider, SecondHideChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.hider.hide());
  // Someone put a picture back while the wallpaper counted as hidden: that
  // is their choice, and the record from before the first hiding stays.
  ASSERT_TRUE(f.desktop->set_wallpaper("/tmp/other.png"));
  const int changes = f.desktop->changes();
  ASSERT_TRUE(f.hider.hide());
  EXPECT_EQ(f.desktop->current_wallpaper(), "/tmp/other.png");
  EXPECT_EQ(f.desktop->changes(), changes);
  EXPECT_EQ(Saved::from_str(tqv_test::read_file(f.file)), (Saved{"/home/u/beach.jpg", colorref(1, 2, 3)}));
  f.hider.restore();
  EXPECT_EQ(f.desktop->current_wallpaper(), "/home/u/beach.jpg");
}

TEST(WallpaperHider, ARecordThatCanNoLongerBeRestoredIsDropped) {
  // The saved wallpaper is gone for good (a root pixmap after the X server
  // restarted): the record would block every later session.
  const std::string stale = R"({"wallpaper":"x11-pixmap:0x1","color":4660})";
  {
    tqv_test::LogCapture logs;
    Fixture f;  // found by a session's hiding: dropped, then the current wallpaper is saved and hidden
    f.desktop->gone_wallpapers.insert("x11-pixmap:0x1");
    tqv_test::write_file(f.file, stale);
    ASSERT_TRUE(f.hider.hide());
    EXPECT_EQ(f.desktop->current_wallpaper(), "");
    EXPECT_EQ(Saved::from_str(tqv_test::read_file(f.file)), (Saved{"/home/u/beach.jpg", colorref(1, 2, 3)}));
    EXPECT_EQ(logs.count(Level::Warn, "tapeta: x11-pixmap:0x1 nie istnieje - zapis porzucony"), 1u);
    f.hider.restore();
    EXPECT_EQ(f.desktop->current_wallpaper(), "/home/u/beach.jpg");
    EXPECT_FALSE(std::filesystem::exists(f.file));
  }
  {
    tqv_test::LogCapture logs;
    Fixture f;  // found by a restore: the colour comes back, the record goes
    f.desktop = std::make_shared<MemoryWallpaperBackend>("", kHiddenColor);
    f.desktop->gone_wallpapers.insert("x11-pixmap:0x1");
    tqv_test::write_file(f.file, stale);
    restore_wallpaper(*f.desktop, f.file);
    EXPECT_FALSE(std::filesystem::exists(f.file));
    EXPECT_EQ(f.desktop->current_color(), 4660u);
    EXPECT_EQ(f.desktop->current_wallpaper(), "");
    EXPECT_EQ(logs.count(Level::Warn, "tapeta: x11-pixmap:0x1 nie istnieje - zapis porzucony"), 1u);
    EXPECT_EQ(logs.count(Level::Warn, "sprobuje przy nastepnym starcie"), 0u);
  }
  {
    Fixture f;  // a passing refusal is not a lost wallpaper: the record stays
    f.desktop->fail_set_wallpaper = "zajete";
    tqv_test::write_file(f.file, R"({"wallpaper":"/a.png","color":1})");
    restore_wallpaper(*f.desktop, f.file);
    EXPECT_EQ(tqv_test::read_file(f.file), R"({"wallpaper":"/a.png","color":1})");
    ASSERT_TRUE(f.hider.hide());
    EXPECT_EQ(tqv_test::read_file(f.file), R"({"wallpaper":"/a.png","color":1})");
  }
}

TEST(WallpaperHider, AHidingNobodyWouldSeeIsNotDone) {
  tqv_test::LogCapture logs;
  Fixture f;
  f.desktop->covered = "okno pulpitu";
  EXPECT_EQ(f.hider.hide(), std::unexpected(std::string("okno pulpitu")));
  EXPECT_FALSE(std::filesystem::exists(f.file));
  EXPECT_EQ(f.desktop->changes(), 0);
  EXPECT_EQ(logs.count("tapeta ukryta"), 0u);
}

TEST(WallpaperHider, DesktopWithoutWallpaper) {
  Fixture f;
  f.desktop = std::make_shared<MemoryWallpaperBackend>("", colorref(9, 8, 7));
  WallpaperHider hider(f.desktop, [&] { return std::optional(f.file); });
  ASSERT_TRUE(hider.hide());
  EXPECT_EQ(tqv_test::read_file(f.file), R"({"wallpaper":"","color":460809})");
  hider.restore();
  EXPECT_EQ(f.desktop->current_wallpaper(), "");
  EXPECT_EQ(f.desktop->current_color(), colorref(9, 8, 7));
}

TEST(WallpaperHider, WithoutStateDirectory) {
  auto desktop = std::make_shared<MemoryWallpaperBackend>("/a.jpg", 1);
  WallpaperHider hider(desktop, [] { return std::optional<std::filesystem::path>(); });
  EXPECT_EQ(hider.hide(), std::unexpected(std::string("brak katalogu stanu")));
  hider.restore();
  EXPECT_EQ(desktop->changes(), 0);
}

TEST(WallpaperHider, FailuresWhileHiding) {
  {
    Fixture f;  // reading the wallpaper fails: nothing written, nothing changed
    f.desktop->fail_read = "odmowa";
    EXPECT_EQ(f.hider.hide(), std::unexpected(std::string("odmowa")));
    EXPECT_FALSE(std::filesystem::exists(f.file));
    EXPECT_EQ(f.desktop->changes(), 0);
  }
  {
    tqv_test::LogCapture logs;
    Fixture f;  // the wallpaper refused after the colour changed: undone at once
    f.desktop->fail_set_wallpaper = "zablokowane";
    EXPECT_EQ(f.hider.hide(), std::unexpected(std::string("zablokowane")));
    EXPECT_EQ(f.desktop->current_color(), colorref(1, 2, 3));
    EXPECT_EQ(f.desktop->current_wallpaper(), "/home/u/beach.jpg");
    // Restoring hit the same refusal, so the record stays for the next try.
    EXPECT_TRUE(std::filesystem::exists(f.file));
    EXPECT_EQ(logs.count(Level::Warn, "tapeta: przywracanie: zablokowane (sprobuje przy nastepnym starcie)"), 1u);
    f.desktop->fail_set_wallpaper.reset();
    f.hider.restore();
    EXPECT_FALSE(std::filesystem::exists(f.file));
  }
  {
    Fixture f;  // a colour refusal is not fatal
    f.desktop->fail_set_color = "brak";
    EXPECT_TRUE(f.hider.hide());
    EXPECT_EQ(f.desktop->current_wallpaper(), "");
  }
  {
    Fixture f;  // the record cannot be written: nothing changes
    auto blocked = f.dir.path() / "plik";
    tqv_test::write_file(blocked, "x");
    WallpaperHider hider(f.desktop, [&] { return std::optional(blocked / "wallpaper.json"); });
    EXPECT_FALSE(hider.hide());
    EXPECT_EQ(f.desktop->changes(), 0);
  }
}

TEST(WallpaperHider, CrashLeftoverIsRestoredAtStart) {
  tqv_test::LogCapture logs;
  tqv_test::TempDir dir;
  tqv_test::write_file(dir.path() / "wallpaper.json", R"({"wallpaper":"/srv/a b.png","color":4660})");
  auto desktop = std::make_shared<MemoryWallpaperBackend>("", kHiddenColor);
  WallpaperHider hider(desktop);

  struct Restore : tqv_core::startup::StartupRestore {
    WallpaperHider* hider;
    void restore_display_modes_at_start() override {}
    void restore_wallpaper(const std::filesystem::path& path) override { hider->restore_from(path); }
  } restore;
  restore.hider = &hider;
  tqv_core::startup::core_init("1.0.0", dir.path(), restore);

  EXPECT_EQ(desktop->current_wallpaper(), "/srv/a b.png");
  EXPECT_EQ(desktop->current_color(), 4660u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "wallpaper.json"));
  EXPECT_EQ(logs.count(Level::Info, "tapeta przywrocona"), 1u);
  // The hider found the core's state directory by itself.
  ASSERT_TRUE(hider.hide());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "wallpaper.json"));
}

TEST(WallpaperHider, BadRecordWarnsOnceAndIsKept) {
  tqv_test::LogCapture logs;
  Fixture f;
  const std::string bad = R"({"wallpaper":"/a.png"})";
  tqv_test::write_file(f.file, bad);
  restore_wallpaper(*f.desktop, f.file);
  EXPECT_EQ(logs.count(Level::Warn, "tapeta: przywracanie: missing field `color` at line 1 column"), 1u);
  EXPECT_EQ(logs.count(Level::Warn, "(sprobuje przy nastepnym starcie)"), 1u);
  EXPECT_EQ(tqv_test::read_file(f.file), bad);
  EXPECT_EQ(f.desktop->changes(), 0);
  // Hiding over an unreadable record changes nothing and says so.
  EXPECT_FALSE(f.hider.hide());
  EXPECT_EQ(f.desktop->current_wallpaper(), "/home/u/beach.jpg");
  EXPECT_EQ(tqv_test::read_file(f.file), bad);
}

TEST(WallpaperHider, ConcurrentHidesSaveTheOriginal) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(f.hider.hide()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Saved::from_str(tqv_test::read_file(f.file)), (Saved{"/home/u/beach.jpg", colorref(1, 2, 3)}));
  }
}

TEST(WallpaperHider, ARecordOfAnotherKindOfDesktopGoesBackThroughItsOwnBackend) {
  // The record was saved by another kind of desktop: this desktop's
  // wallpaper was never hidden, and this backend could not put it back.
  struct Row {
    const char* name;
    bool other_here;                        // the backend that saved it can be had
    std::optional<std::string> other_fails;  // and refuses for now
  };
  const Row rows[] = {
      {"its backend puts it back, then this desktop is hidden", true, std::nullopt},
      {"its backend refuses for now", true, "zajete"},
      {"its backend cannot be had here", false, std::nullopt},
  };
  const std::string record = R"({"wallpaper":"inny:/a.png","color":4660})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tqv_test::LogCapture logs;
    Fixture f;
    auto other = std::make_shared<MemoryWallpaperBackend>("", kHiddenColor);
    other->fail_set_wallpaper = row.other_fails;
    f.desktop->foreign_wallpapers.insert("inny:/a.png");
    if (row.other_here) f.desktop->foreign_backend = other;
    tqv_test::write_file(f.file, record);
    auto hidden = f.hider.hide();
    if (row.other_here && !row.other_fails) {
      ASSERT_TRUE(hidden.has_value()) << hidden.error();
      EXPECT_EQ(other->current_wallpaper(), "inny:/a.png");
      EXPECT_EQ(other->current_color(), 4660u);
      EXPECT_EQ(f.desktop->current_wallpaper(), "");
      EXPECT_EQ(Saved::from_str(tqv_test::read_file(f.file)), (Saved{"/home/u/beach.jpg", colorref(1, 2, 3)}));
      f.hider.restore();
      EXPECT_EQ(f.desktop->current_wallpaper(), "/home/u/beach.jpg");
      EXPECT_FALSE(std::filesystem::exists(f.file));
      continue;
    }
    // Nothing is reported hidden, this desktop is not touched (not even its
    // colour), and the record stays for its own backend.
    EXPECT_EQ(hidden, std::unexpected(std::string("tapeta innego pulpitu (inny:/a.png) czeka na przywrócenie")));
    EXPECT_EQ(f.desktop->changes(), 0);
    EXPECT_EQ(tqv_test::read_file(f.file), record);
    EXPECT_EQ(logs.count(Level::Warn, "(sprobuje przy nastepnym starcie)"), 1u);
    f.hider.restore();
    EXPECT_EQ(f.desktop->changes(), 0);
    EXPECT_EQ(tqv_test::read_file(f.file), record);
  }
}
