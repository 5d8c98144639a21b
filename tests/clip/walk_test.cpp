/*
 * Runs walk_paths on real temporary trees and checks the flat list it makes of the given items:
 * entries with names, sizes and indexes, and beside them the local path of each file. A test
 * builds its files, walks them and compares order, names and sizes. The limits on count and total
 * size are tried at the last value that passes and the first that fails. On failure the walk
 * returns an error text in place of the lists, even when other items were good.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "clip/walk.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tqv_core::clip::walk_paths;
using tqv_core::records::FileEntry;

// Makes a file of any length without writing data. The ASSERTs leave just this function, so after
// a failure the calling test carries on without the file.
void make_file(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: costs no disk
  ::close(fd);
}

// The added slash lets one comparison of strings check the order and which entries are folders.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + (e.dir ? "/" : ""));
  return out;
}

TEST(WalkPaths, DepthFirstInByteOrderWithFoldersFirstAndLinksAndSpecialFilesLeftOut) {
  tqv_test::TempDir tmp;
  const fs::path top = tmp / "top";
  fs::create_directories(top / "a" / "deep");
  make_file(top / "ab", 3);
  make_file(top / "B", 1);
  make_file(top / "a" / "x", 10);
  make_file(top / "a" / "deep" / "y", 0);
  fs::create_symlink(top / "ab", top / "link-to-file");
  fs::create_directory_symlink(top / "a", top / "link-to-dir");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  make_file(tmp / "solo.txt", 5);
  fs::create_symlink(tmp / "solo.txt", tmp / "top-level-link");

  auto walked = walk_paths({top, tmp / "top-level-link", tmp / "solo.txt"});
  ASSERT_TRUE(walked) << walked.error();
  // 'B' sorts before 'a' by byte value, and "a" with all its contents comes before "ab". The given
  // items keep their own order, so solo.txt follows top. The link given as an item is dropped like
  // those inside the folder.
  EXPECT_EQ(paths_of(walked->entries),
            (std::vector<std::string>{"top/", "top/B", "top/a/", "top/a/deep/", "top/a/deep/y", "top/a/x", "top/ab",
                                      "solo.txt"}));
  ASSERT_EQ(walked->paths.size(), walked->entries.size());
  for (std::size_t i = 0; i < walked->entries.size(); ++i) {
    const auto& e = walked->entries[i];
    // Indexes run on across items and folders, and a local path is present exactly for the files.
    EXPECT_EQ(e.i, i);
    EXPECT_EQ(walked->paths[i].has_value(), !e.dir) << e.path;
  }
  EXPECT_EQ(walked->entries[5].size, 10u);
  EXPECT_EQ(*walked->paths[5], top / "a" / "x");
  EXPECT_EQ(walked->entries[0].size, 0u);
  EXPECT_EQ(*walked->paths[7], tmp / "solo.txt");
}

// Both entries are called "x.txt"; the index tells them apart, so a name must not be used as a
// key.
TEST(WalkPaths, TwoItemsWithTheSameNameStayApart) {
  tqv_test::TempDir tmp;
  fs::create_directories(tmp / "one");
  fs::create_directories(tmp / "two");
  make_file(tmp / "one" / "x.txt", 1);
  make_file(tmp / "two" / "x.txt", 2);
  auto walked = walk_paths({tmp / "one" / "x.txt", tmp / "two" / "x.txt"});
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->entries.size(), 2u);
  EXPECT_EQ(walked->entries[0], (FileEntry{0, "x.txt", 1, false}));
  EXPECT_EQ(walked->entries[1], (FileEntry{1, "x.txt", 2, false}));
}

TEST(WalkPaths, NamesThatAreNotUtf8GetTheReplacementCharacter) {
  tqv_test::TempDir tmp;
  fs::create_directories(tmp / "d");
  // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
  make_file(tmp / "d" / std::string("a\xff" "b"), 1);
  make_file(tmp / "d" / "zażółć", 1);
  auto walked = walk_paths({tmp / "d"});
  ASSERT_TRUE(walked);
  EXPECT_EQ(paths_of(walked->entries), (std::vector<std::string>{"d/", "d/a\xEF\xBF\xBD" "b", "d/zażółć"}));
  EXPECT_EQ(*walked->paths[1], tmp / "d" / std::string("a\xff" "b"));  // read from the real name
}

TEST(WalkPaths, TenThousandEntriesIncludingTheFolder) {
  tqv_test::TempDir tmp;
  const fs::path dir = tmp / "many";
  fs::create_directories(dir);
  // 9999 files and the folder itself make exactly 10,000 entries.
  for (int i = 0; i < 9999; ++i) make_file(dir / std::to_string(i), 0);
  auto fits = walk_paths({dir});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->entries.size(), 10000u);

  make_file(dir / "one-more", 0);  // 10,000 files and the folder
  auto over = walk_paths({dir});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too_many_files");
}

TEST(WalkPaths, FourGibibytesPassAndOneByteMoreIsTooLarge) {
  tqv_test::TempDir tmp;
  // The limit applies to the sum, not to a single file: 4294967295 + 1 is exactly 4 GiB and
  // passes, and another byte from a third file fails.
  make_file(tmp / "big", 4294967296ULL - 1);
  make_file(tmp / "one", 1);
  make_file(tmp / "another", 1);
  auto fits = walk_paths({tmp / "big", tmp / "one"});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->entries[0].size, 4294967295ULL);

  auto over = walk_paths({tmp / "big", tmp / "one", tmp / "another"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too_large");
}

TEST(WalkPaths, Errors) {
  tqv_test::TempDir tmp;
  // None of these paths ends in a name that an entry could carry.
  for (const fs::path& p : {fs::path("/"), fs::path(""), tmp / ".", tmp / ".."}) {
    auto r = walk_paths({p});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "bad_path") << p;
  }
  // A trailing separator still names the folder.
  fs::create_directories(tmp / "d");
  // std::filesystem gives such a path an empty filename(), which must not be mistaken for a path
  // without a name.
  auto trailing = walk_paths({fs::path((tmp / "d").string() + "/")});
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->entries.at(0).path, "d");

  make_file(tmp / "ok", 1);
  // One missing item fails the whole walk, though the first was fine. The error holds the system's
  // message, so just a part of it is matched.
  auto missing = walk_paths({tmp / "ok", tmp / "gone"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
