#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using tqv_core::fs::Access;
using tqv_core::fs::temp_path_for;
using tqv_core::fs::write_atomic;
using tqv_core::fs::write_json_atomic;
using tqv_test::read_file;
using tqv_test::TempDir;
using tqv_test::write_file;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string pid_ext() { return "tmp" + std::to_string(::getpid()); }

TEST(AtomicWrite, TempPathReplacesExtensionAndNeverEqualsTarget) {
  const std::string p = pid_ext();
  struct Case {
    std::string target, temp;
  } cases[] = {
      {"/d/config.json", "/d/config." + p},
      {"/d/identity", "/d/identity." + p},
      {"/d/.hidden", "/d/.hidden." + p},
      {"/d/a.tmp", "/d/a." + p},
      {"/d/a.b.json", "/d/a.b." + p},
      // Already shaped like our own temporary name.
      {"/d/a." + p, "/d/a." + p + "." + p},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_path_for(c.target).string(), c.temp) << c.target;
    EXPECT_NE(temp_path_for(c.target), stdfs::path(c.target));
  }
}

TEST(AtomicWrite, CreatesFolderChainAndReplacesContent) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "c.json";
  ASSERT_TRUE(write_atomic(target, "first").has_value());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_atomic(target, "second, longer").has_value());
  EXPECT_EQ(read_file(target), "second, longer");
  ASSERT_TRUE(write_atomic(target, "").has_value());
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_EQ(stdfs::file_size(target), 0u);
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, TargetWhoseNameIsOurTempNameIsWritten) {
  TempDir dir;
  auto target = dir.path() / ("x." + pid_ext());
  ASSERT_TRUE(write_atomic(target, "data").has_value());
  EXPECT_EQ(read_file(target), "data");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, OwnerAccessGivesPrivateFileAndFolders) {
  TempDir dir;
  auto target = dir.path() / "new" / "deeper" / "identity.key";
  ASSERT_TRUE(write_atomic(target, "secret", Access::Owner).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "new" / "deeper"), 0700u);

  // An existing world-readable file and its folder are tightened on rewrite.
  auto open_dir = dir.path() / "open";
  stdfs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  write_file(open_dir / "grants.json", "{}");
  ::chmod((open_dir / "grants.json").c_str(), 0644);
  ASSERT_TRUE(write_atomic(open_dir / "grants.json", "[]", Access::Owner).has_value());
  EXPECT_EQ(mode_of(open_dir / "grants.json"), 0600u);
  EXPECT_EQ(mode_of(open_dir), 0700u);
}

TEST(AtomicWrite, StaleTempFileIsRemovedFirst) {
  TempDir dir;
  auto target = dir.path() / "config.json";
  write_file(temp_path_for(target), "leftover of a crash");
  ASSERT_TRUE(write_atomic(target, "fresh").has_value());
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, StaleTempSymlinkIsNeverFollowed) {
  TempDir dir;
  auto target = dir.path() / "host_keys.json";
  auto victim = dir.path() / "victim.txt";
  write_file(victim, "keep me");
  stdfs::create_symlink(victim, temp_path_for(target));
  ASSERT_TRUE(write_atomic(target, "{}", Access::Owner).has_value());
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, RefusedRenameLeavesTargetAndNoTempFile) {
  TempDir dir;
  // A non-empty folder at the target's path cannot be replaced by a file.
  auto target = dir.path() / "busy.json";
  stdfs::create_directory(target);
  write_file(target / "inside", "x");
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "x");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

TEST(AtomicWrite, ParentThatIsAFileFailsBeforeWriting) {
  TempDir dir;
  write_file(dir.path() / "plain", "file");
  auto r = write_atomic(dir.path() / "plain" / "sub" / "x.json", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(dir.path() / "plain"), "file");
}

TEST(AtomicWrite, JsonIsPrettyWithTwoSpacesAndBadUtf8TouchesNothing) {
  TempDir dir;
  auto target = dir.path() / "keys.json";
  ASSERT_TRUE(write_json_atomic(target, nlohmann::json{{"a", "b"}}).has_value());
  EXPECT_EQ(read_file(target), "{\n  \"a\": \"b\"\n}");

  auto r = write_json_atomic(target, nlohmann::json{{"a", std::string("\xff\xfe")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("UTF-8"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(target), "{\n  \"a\": \"b\"\n}");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

}  // namespace
