/*
 * Exercises saving and loading the remembered list on disk, above all what happens when the file
 * cannot be read. Loading gives back the records and `may_save`, which tells the caller whether
 * the file may be written over. A damaged file is first moved to a sibling name, and saving stays
 * allowed only if that move worked. The log checks look for Polish fragments of the warnings, so
 * rewording those means changing the tests too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "state/remembered_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tqv_core::records::Perm;
using namespace tqv_core::state;

TEST(RememberedFile, SaveIsOwnerOnlyAndLoadsBack) {
  const tqv_test::TempDir dir;
  const auto file = dir / "host" / "remembered.json";
  // One record has a key but no alias and the other an alias but no key, so both optional fields
  // make the round trip in both states.
  const Trusted a{"1", "a", std::nullopt, Perm{true}, 5, std::string("k")};
  const Trusted b{"2", "b", std::string("al"), Perm{}, 6, std::nullopt};
  ASSERT_TRUE(save_remembered_file(file, {a, b}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tqv_test::read_file(file), trusted_list_to_json({a, b}));
  const auto loaded = load_remembered_file(file);
  EXPECT_TRUE(loaded.may_save);
  EXPECT_EQ(loaded.records, (std::vector<Trusted>{a, b}));
  // Nothing is left beside the file.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++files;
  // A temporary file left behind by the save would make this 2.
  EXPECT_EQ(files, 1u);
}

TEST(RememberedFile, TargetNamedLikeATemporaryFile) {
  // The writer's temporary file must never be the target itself.
  const tqv_test::TempDir dir;
  // Built with this process's own id, so it can meet a temporary name made from that same id,
  // which a fixed number would hardly ever do.
  const std::string own_temp_name = "x.tmp" + std::to_string(::getpid());
  for (const std::string& name : {std::string("remembered"), std::string("remembered.tmp"), std::string(".tmp"),
                                  own_temp_name}) {
    const auto file = dir / name;
    ASSERT_TRUE(save_remembered_file(file, {})) << name;
    EXPECT_EQ(tqv_test::read_file(file), "[]") << name;
  }
}

TEST(RememberedFile, MissingFileIsEmptyWithoutAWarning) {
  tqv_test::LogCapture log;
  const tqv_test::TempDir dir;
  const auto loaded = load_remembered_file(dir / "none.json");
  EXPECT_TRUE(loaded.records.empty());
  EXPECT_TRUE(loaded.may_save);
  // Having no file yet is a normal state, unlike damage, so nothing is logged.
  EXPECT_TRUE(log.records().empty());
}

TEST(RememberedFile, DamagedFileIsMovedAsideBeforeAnythingIsSavedOverIt) {
  tqv_test::LogCapture log;
  const tqv_test::TempDir dir;
  const auto file = dir / "remembered.json";
  // Three kinds of damage: JSON that is cut off, valid JSON that is not a list, and a byte that
  // never occurs in UTF-8. The same path is used each time, so a later damaged copy has to replace
  // the one before it.
  for (const std::string& damaged : {std::string("[{\"from_id\":\"1\""), std::string("{}"), std::string("\xff")}) {
    tqv_test::write_file(file, damaged);
    const auto loaded = load_remembered_file(file);
    EXPECT_TRUE(loaded.records.empty());
    EXPECT_TRUE(loaded.may_save);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(tqv_test::read_file(damaged_sibling(file)), damaged);
    ASSERT_TRUE(save_remembered_file(file, {}));
    // Saving a new list must leave the copy as it was, since it now holds the only trace of the
    // old content.
    EXPECT_EQ(tqv_test::read_file(damaged_sibling(file)), damaged);
  }
  EXPECT_EQ(damaged_sibling(file), dir / "remembered.json.bad");
  // One warning for each turn of the loop.
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "przeniesiony do"), 3u);
}

TEST(RememberedFile, UnreadableFileIsMovedAsideToo) {
  tqv_test::LogCapture log;
  const tqv_test::TempDir dir;
  const auto file = dir / "remembered.json";
  // A folder in the file's place opens but cannot be read, even by root.
  fs::create_directory(file);
  const auto loaded = load_remembered_file(file);
  EXPECT_TRUE(loaded.records.empty());
  EXPECT_TRUE(loaded.may_save);
  // Whatever stood at the path is moved as it is, so the sibling is now a folder too.
  EXPECT_TRUE(fs::is_directory(damaged_sibling(file)));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "uszkodzony"), 1u);
}

TEST(RememberedFile, DamagedFileThatCannotBeMovedForbidsSaving) {
  tqv_test::LogCapture log;
  const tqv_test::TempDir dir;
  const auto file = dir / "remembered.json";
  tqv_test::write_file(file, "not json");
  // A non-empty folder where the damaged copy would go blocks the move.
  fs::create_directories(damaged_sibling(file) / "x");
  const auto loaded = load_remembered_file(file);
  // The damaged text is still in its place, and a save would destroy the only copy. Callers
  // therefore have to look at `may_save` before they write.
  EXPECT_FALSE(loaded.may_save);
  EXPECT_TRUE(loaded.records.empty());
  EXPECT_EQ(tqv_test::read_file(file), "not json");
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "nie zapisuje"), 1u);
}

}  // namespace
