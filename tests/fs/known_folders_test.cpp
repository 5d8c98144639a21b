/*
 * Sets environment variables through ScopedEnv and compares the folders derived from them.
 * Absolute XDG values are taken, others give way to defaults below HOME, and without a usable
 * default the answer is nullopt. The downloads folder has one more source, the user-dirs.dirs file
 * in the config folder, whose value syntax is tested separately.
 */
#include "fs/known_folders.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using tqv_core::fs::Folder;

TEST(KnownFolders, XdgValuesWinWhenAbsoluteElseHomeDefaults) {
  tqv_test::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", "/c");
  // A relative value and an empty one are both treated as if the variable were not set, so data
  // and cache fall back to HOME.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CACHE_HOME", "");
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(tqv_core::fs::config_home(), Folder("/c"));
  EXPECT_EQ(tqv_core::fs::data_home(), Folder("/home/u/.local/share"));
  EXPECT_EQ(tqv_core::fs::cache_home(), Folder("/home/u/.cache"));
  // The runtime folder has no default below HOME, so an unset variable means no folder.
  EXPECT_EQ(tqv_core::fs::runtime_dir(), std::nullopt);
  // The two folders hang on different bases: app_data_dir follows the config folder, product_dir
  // the data folder.
  EXPECT_EQ(tqv_core::fs::app_data_dir(), Folder("/c/app.farlin.remote"));
  EXPECT_EQ(tqv_core::fs::product_dir(), Folder("/home/u/.local/share/Farlin Remote"));

  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(tqv_core::fs::runtime_dir(), Folder("/run/user/7"));
  EXPECT_EQ(tqv_core::fs::app_data_dir(), Folder("/home/u/.config/app.farlin.remote"));
}

// An empty HOME and a relative one both rule out the defaults. An absolute XDG value needs no
// HOME, as the last check shows.
TEST(KnownFolders, NoAbsoluteHomeGivesNoDefaults) {
  tqv_test::ScopedEnv env;
  for (const char* home : {"", "home/u"}) {
    env.set("HOME", home);
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(tqv_core::fs::app_data_dir(), std::nullopt);
    EXPECT_EQ(tqv_core::fs::product_dir(), std::nullopt);
    EXPECT_EQ(tqv_core::fs::downloads_dir(), std::nullopt);
  }
  env.unset("HOME");
  env.set("XDG_DATA_HOME", "/d");
  EXPECT_EQ(tqv_core::fs::product_dir(), Folder("/d/Farlin Remote"));
}

TEST(KnownFolders, UserDirValueForms) {
  const stdfs::path home = "/home/u";
  struct Case {
    const char* value;
    Folder want;
  };
  // The double quotes belong to the value, and $HOME counts only as a whole first component, so
  // "$HOMEX/d" is refused. Backslash escapes are resolved: \$x becomes a literal $x and is not
  // expanded.
  const Case cases[] = {
      {R"("$HOME/Downloads")", Folder("/home/u/Downloads")},
      {R"("$HOME/Pobrane dane")", Folder("/home/u/Pobrane dane")},
      {R"("$HOME/")", Folder("/home/u")},
      {R"("$HOME")", Folder("/home/u")},
      {R"("/srv/dl")", Folder("/srv/dl")},
      {R"("$HOME/a \"q\" \$x")", Folder("/home/u/a \"q\" $x")},
      {R"("$HOMEX/d")", std::nullopt},
      {R"("relative/d")", std::nullopt},
      {R"($HOME/Downloads)", std::nullopt},
      {R"("")", std::nullopt},
      {R"(")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tqv_core::fs::parse_user_dir_value(c.value, home), c.want) << c.value;
  }
}

TEST(KnownFolders, DownloadsFromUserDirsFileElseDefault) {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", (dir / "cfg").string());
  EXPECT_EQ(tqv_core::fs::downloads_dir(), Folder(dir / "Downloads"));

  // Until this file exists the default below HOME applies. Its second download line lacks quotes
  // and is ignored, so the valid line before it still counts.
  stdfs::create_directories(dir / "cfg");
  tqv_test::write_file(dir / "cfg" / "user-dirs.dirs",
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Pulpit\"\n"
                       "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n"
                       "XDG_DOWNLOAD_DIR=not-quoted\n");
  EXPECT_EQ(tqv_core::fs::downloads_dir(), Folder(dir / "Pobrane"));
}

}  // namespace
