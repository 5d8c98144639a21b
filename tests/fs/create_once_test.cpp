/*
 * Checks creation of a file that must happen at most once: the first caller's content stays, later
 * callers are told that the file exists, and no temporary file remains. The same promise is then
 * tested with eight threads racing for one path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "fs/create_once.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using tqv_core::fs::Access;
using tqv_core::fs::create_file_once;
using tqv_core::fs::CreateOutcome;
using tqv_test::read_file;
using tqv_test::TempDir;

size_t entries(const stdfs::path& dir) {
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

TEST(CreateOnce, FirstWinsLaterCallsLeaveTheFile) {
  TempDir dir;
  auto target = dir / "identity.key";
  EXPECT_EQ(create_file_once(target, "first", Access::Owner).value(), CreateOutcome::Created);
  EXPECT_EQ(create_file_once(target, "second", Access::Owner).value(), CreateOutcome::AlreadyExists);
  EXPECT_EQ(read_file(target), "first");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(CreateOnce, ConcurrentCreatorsProduceOneCompleteFile) {
  TempDir dir;
  auto target = dir / "key";
  std::vector<std::thread> threads;
  // One int per thread lets each thread write its own element without a lock; the packed bits of
  // vector<bool> would share memory.
  std::vector<int> created(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Thread i writes 64 copies of one letter, from 'a' to 'h', so a file mixed from two writers
      // would show two different letters.
      auto r = create_file_once(target, std::string(64, static_cast<char>('a' + i)));
      created[i] = r && *r == CreateOutcome::Created;
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int c : created) winners += c;
  EXPECT_EQ(winners, 1);
  auto text = read_file(target);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text, std::string(64, text[0]));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Unlike write_atomic, this call expects the parent folder to be there and must not create it as a
// side effect of failing.
TEST(CreateOnce, MissingFolderIsAnErrorAndNotCreated) {
  TempDir dir;
  auto r = create_file_once(dir / "absent" / "key", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(stdfs::exists(dir / "absent"));
}

}  // namespace
