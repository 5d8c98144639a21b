#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "startup/core_init.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_core::startup;

// Records the calls and what the process-wide values held at each of them.
class FakeRestore : public StartupRestore {
 public:
  void restore_display_modes_at_start() override {
    calls.push_back("display modes in " + (state_dir() ? state_dir()->string() : std::string("<none>")));
  }
  void restore_wallpaper(const fs::path& wallpaper_json) override {
    calls.push_back("wallpaper " + wallpaper_json.string());
  }
  std::vector<std::string> calls;
};

TEST(CoreInit, SetsTheValuesOnceCreatesTheFolderAndRunsTheRepairs) {
  const tqv_test::TempDir tmp;
  EXPECT_EQ(app_version(), std::nullopt);
  EXPECT_EQ(app_version_or_default(), "0.1.0");
  EXPECT_EQ(state_dir(), std::nullopt);
  EXPECT_EQ(wallpaper_state_path(), std::nullopt);
  EXPECT_EQ(display_restore_path(), std::nullopt);

  const auto first = tmp / "roaming" / "app.farlin.remote";
  FakeRestore restore;
  core_init("0.1.12", first, restore);
  EXPECT_EQ(app_version(), "0.1.12");
  EXPECT_EQ(app_version_or_default(), "0.1.12");
  EXPECT_EQ(state_dir(), first);
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_EQ(wallpaper_state_path(), first / "wallpaper.json");
  EXPECT_EQ(display_restore_path(), first / "display-restore.json");
  EXPECT_EQ(restore.calls, (std::vector<std::string>{"display modes in " + first.string(),
                                                     "wallpaper " + (first / "wallpaper.json").string()}));

  // A second call keeps the first values, still makes its own folder and
  // repairs against the first folder.
  const auto second = tmp / "elsewhere";
  FakeRestore again;
  core_init("9.9.9", second, again);
  EXPECT_EQ(app_version(), "0.1.12");
  EXPECT_EQ(state_dir(), first);
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_EQ(again.calls, restore.calls);

  // A folder that cannot be made is no failure of core_init.
  tqv_test::write_file(tmp / "file", "x");
  FakeRestore third;
  core_init("1", tmp / "file" / "sub", third);
  EXPECT_EQ(third.calls.size(), 2u);
}

// The data folder holds the keys and settings: another local user may not
// even list it, whatever umask the program was started with.
TEST(CoreInit, MadeFolderIsOwnerOnlyWhateverTheUmask) {
  const tqv_test::TempDir tmp;
  const mode_t old = ::umask(0);
  FakeRestore restore;
  core_init("1", tmp / "data" / "app.farlin.remote", restore);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data" / "app.farlin.remote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
