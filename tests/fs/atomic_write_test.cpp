/*
 * Runs the atomic file writer against real folders and then reads content, mode bits and folder
 * entries back from disk. The name from temp_path_for links most of the tests: leftovers are
 * planted under it before a write, and its absence is checked after one. That name carries the id
 * of the running process, so expected names are built at run time. Later tests fork children to
 * get ids of ended writers, and mount a small tmpfs to bring about real write errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utime.h>

#include "fs/atomic_write.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using tqv_core::fs::Access;
using tqv_core::fs::remove_stale_temps;
using tqv_core::fs::temp_path_for;
using tqv_core::fs::write_atomic;
using tqv_core::fs::write_json_atomic;
using tqv_test::read_file;
using tqv_test::TempDir;
using tqv_test::write_file;

// lstat does not follow links, so a symlink left at the path would report its own mode and not
// that of the file behind it. The mask drops the file type and keeps the permission, setuid,
// setgid and sticky bits. If lstat fails, the test is marked failed but goes on, and the zeroed
// struct yields 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The leading dot is left to the callers: process 4321 gives "tmp4321", used as "config.tmp4321".
std::string pid_ext() { return "tmp" + std::to_string(::getpid()); }

// Only the part after the last dot is replaced, so a.b.json keeps "a.b", and a leading dot as in
// .hidden starts a name, not an extension. In the last case replacing the extension would give
// back the target itself, so the extension is appended instead.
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

// The content goes from short to longer to empty. The last step shows that nothing of the longer
// text survives a shorter write, and that empty content still leaves a file of size zero.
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
  // For process 4321 the target is x.tmp4321 and its temporary file x.tmp4321.tmp4321. If both had
  // one name, the writer would be working directly on the target.
  auto target = dir.path() / ("x." + pid_ext());
  ASSERT_TRUE(write_atomic(target, "data").has_value());
  EXPECT_EQ(read_file(target), "data");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

// Access::Owner covers the folders as well as the file: both levels created on the way get 0700,
// and a folder that was already there is brought down from 0755 to 0700.
TEST(AtomicWrite, OwnerAccessGivesPrivateFileAndFolders) {
  TempDir dir;
  auto target = dir.path() / "new" / "deeper" / "identity.key";
  ASSERT_TRUE(write_atomic(target, "secret", Access::Owner).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "new" / "deeper"), 0700u);

  // An existing world-readable file and its folder are tightened on rewrite.
  auto open_dir = dir.path() / "open";
  // The modes are set with chmod after creation because the umask would otherwise decide what the
  // folder and file start with.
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
  // The leftover bears the id of this very process, which is still running, so its removal cannot
  // depend on the writer having ended.
  write_file(temp_path_for(target), "leftover of a crash");
  ASSERT_TRUE(write_atomic(target, "fresh").has_value());
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

// Opening the planted link for writing would put "{}" into victim.txt. The mode check matters too:
// mode_of looks at the directory entry itself, so 0600 shows that the target is a regular private
// file and not the link renamed into place.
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
  // The rename is the step that fails here, after the temporary file has been written, so this
  // path has to clean up after itself as well as report an error text.
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "x");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

// A folder cannot be created below a regular file, so the chain "plain/sub" fails, and "plain"
// must keep its content.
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
  // The expected text has no newline after the closing brace.
  EXPECT_EQ(read_file(target), "{\n  \"a\": \"b\"\n}");

  // The bytes 0xff and 0xfe never occur in valid UTF-8, so turning the value into text fails. That
  // has to happen before the target is touched, which is why the earlier JSON is still expected
  // below.
  auto r = write_json_atomic(target, nlohmann::json{{"a", std::string("\xff\xfe")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("UTF-8"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(target), "{\n  \"a\": \"b\"\n}");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
}

}  // namespace

namespace {

// A process id that no process has now: a child that has ended and been reaped.
pid_t ended_pid() {
  // Waiting for the child is essential: until it is reaped it stays a zombie and its id still
  // counts as existing. The child leaves through _exit so that it does not flush or tear down what
  // it inherited from the test process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Counts entries of every type in this folder only, without descending; the iterator leaves out
// "." and "..".
std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

}  // namespace

// Writers killed mid-write (a start killed while it saves) leave their
// temporary files; the next write of the same target removes them, and only
// those of writers that are gone (or that have been sitting for long).
TEST(AtomicWrite, LeftoversOfEndedWritersAreRemovedByTheNextWrite) {
  TempDir dir;
  const auto target = dir.path() / "identity.json";
  std::vector<stdfs::path> dead;
  for (int i = 0; i < 5; ++i) {
    // Same shape as temp_path_for gives for identity.json, but with the id of an ended child in
    // place of our own.
    const auto p = dir.path() / ("identity.tmp" + std::to_string(ended_pid()));
    write_file(p, "half");
    dead.push_back(p);
  }
  // The create-once writer's temporary name, of an ended writer.
  const auto dead_new = dir.path() / ("identity.json.new" + std::to_string(ended_pid()) + "-0");
  write_file(dead_new, "half");
  // A writer that still runs keeps its file, unless that file is hours old.
  const auto live = dir.path() / ("identity.tmp" + std::to_string(::getppid()));
  write_file(live, "busy");
  // Process 1 runs as long as the system does, so only the age of the file can lead to its
  // removal.
  const auto live_old = dir.path() / ("identity.tmp" + std::to_string(1));
  write_file(live_old, "old");
  // Access and modification time are both moved back by 7200 seconds, two hours.
  struct utimbuf old_times {::time(nullptr) - 7200, ::time(nullptr) - 7200};
  ASSERT_EQ(::utime(live_old.c_str(), &old_times), 0);
  // Names that only look alike are someone else's.
  const std::string others[] = {"identity.tmp", "identity.tmpx1", "identity.tmp12a", "other.tmp1", "identity.json.bad-1"};
  for (const auto& name : others) write_file(dir / name, "keep");

  ASSERT_TRUE(write_atomic(target, "{}").has_value());
  for (const auto& p : dead) EXPECT_FALSE(stdfs::exists(p)) << p;
  EXPECT_FALSE(stdfs::exists(dead_new));
  EXPECT_FALSE(stdfs::exists(live_old));
  EXPECT_EQ(read_file(live), "busy");
  for (const auto& name : others) EXPECT_EQ(read_file(dir / name), "keep") << name;
  // One target, one file of the running writer and the five look-alikes make 7 entries.
  EXPECT_EQ(entries(dir.path()), 1u + 1u + std::size(others));

  // The same clean-up on its own (a start that has nothing to write).
  write_file(dir.path() / ("identity.tmp" + std::to_string(ended_pid())), "half");
  remove_stale_temps(target);
  EXPECT_EQ(entries(dir.path()), 1u + 1u + std::size(others));
}

// A write that fails on a full disk or a read-only folder leaves no
// temporary file and the old content.
TEST(AtomicWrite, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  // The mount is limited to 64 KiB so that it can be filled quickly; where it cannot be set up the
  // test is skipped, not failed.
  auto disk = tqv_test::ScopedMount::tmpfs(dir.path(), 64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs: " << disk.error();
  const auto target = dir.path() / "config.json";
  ASSERT_TRUE(write_atomic(target, "old").has_value());
  tqv_test::fill_up(dir.path());
  // 256 KiB is four times the size of the whole mount, so the write cannot fit. The error is
  // expected to be the plain system text for the condition.
  auto full = write_atomic(target, std::string(256 * 1024, 'n'));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "No space left on device");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(stdfs::exists(temp_path_for(target)));
  // The filler has to go while the mount is still writable, otherwise the final count would be 2
  // instead of 1.
  stdfs::remove(dir.path() / "filler");

  ASSERT_TRUE(disk.remount(true)) << disk.error();
  auto ro = write_atomic(target, "new");
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error(), "Read-only file system");
  EXPECT_EQ(read_file(target), "old");
  ASSERT_TRUE(disk.remount(false)) << disk.error();
  EXPECT_EQ(entries(dir.path()), 1u);
}
