/*
 * Exercises grace entries in three stages: as compact JSON text, as a file that is taken once and
 * then gone, and as the grants worked out from them at load. The grant test needs neither file nor
 * clock, because the current time is passed in as a number. Perm is filled by position, so the
 * order of its fields decides what a test grants.
 */
#include <gtest/gtest.h>

#include "state/grace.hpp"
#include "state/grace_file.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using tqv_core::records::Perm;
using namespace tqv_core::state;

TEST(Grace, GoldenCompactFile) {
  const std::vector<GraceEntry> entries{
      {"123", Perm{true, true, false, false, false, false, false, false}, 1700000120, std::string("k\"1")},
      {"456", Perm{}, 0, std::nullopt},
  };
  // Compact means no spaces at all. The eight permissions are written even when false, and a
  // missing key becomes null instead of being left out.
  const std::string want =
      R"([{"from_id":"123","perm":{"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false,"restart":false,"diag":false,"recording":false},"until":1700000120,"key":"k\"1"},)"
      R"({"from_id":"456","perm":{"input":false,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,"diag":false,"recording":false},"until":0,"key":null}])";
  EXPECT_EQ(grace_entries_to_json(entries), want);
  auto back = grace_entries_from_str(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(grace_entries_to_json({}), "[]");
}

TEST(Grace, ReadTable) {
  // Names only four of the eight permissions, so the accepted rows also show that the other four
  // may be absent.
  const std::string p = R"({"input":true,"clipboard":false,"files":false,"audio":false})";
  struct Case {
    std::string text;
    std::string want;  // "" for success
  };
  // An entry may be an object or an array in field order. The array needs its first three values:
  // with two, the error gives length 2, while the fourth, the key, may be left out and a fifth is
  // refused. Objects take their keys in any order and skip unknown ones. `1e3` is refused although
  // it is a whole number, because its notation makes it floating point.
  const Case cases[] = {
      {"[]", ""},
      {"[[\"a\"," + p + ",5]]", ""},  // three values: key none
      {"[[\"a\"," + p + ",5,null]]", ""},
      {"[{\"until\":5,\"perm\":" + p + ",\"from_id\":\"a\",\"other\":[true]}]", ""},
      {"[[\"a\"," + p + "]]", "invalid length 2, expected struct GraceEntry with 4 elements"},
      {"[[\"a\"," + p + ",5,null,1]]", "trailing characters"},
      {"[{\"from_id\":\"a\",\"perm\":" + p + "}]", "missing field `until`"},
      {"[{\"perm\":" + p + ",\"until\":1}]", "missing field `from_id`"},
      {"[{\"from_id\":\"a\",\"perm\":" + p + ",\"until\":-1}]", "invalid value: integer `-1`, expected u64"},
      {"[{\"from_id\":\"a\",\"perm\":" + p + ",\"until\":1e3}]", "invalid type: floating point `1000.0`, expected u64"},
      {"[{\"from_id\":\"a\",\"perm\":" + p + ",\"until\":1,\"key\":1}]", "invalid type: integer `1`, expected a string"},
      {"[\"a\"]", "invalid type: string \"a\", expected struct GraceEntry"},
      {"{\"from_id\":\"a\"}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = grace_entries_from_str(c.text);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.text << "\n  got: " << r.error();
    }
  }
  // The table checks only that this form is accepted, so it is read again here to look at the
  // values.
  auto three = grace_entries_from_str("[[\"a\"," + p + ",5]]");
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)[0].key, std::nullopt);
  EXPECT_EQ((*three)[0].until, 5u);
}

TEST(GraceFile, WrittenOwnerOnlyAndTakenOnce) {
  const tqv_test::TempDir dir;
  const auto file = dir / "data" / "update-grace.json";
  const std::vector<GraceEntry> entries{{"a", Perm{true}, 1000, std::string("k")}};
  ASSERT_TRUE(write_grace_file(file, entries));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The test never makes the `data` folder, so the writer has to create it, and open to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tqv_test::read_file(file), grace_entries_to_json(entries));

  EXPECT_EQ(take_grace_file(file), entries);
  EXPECT_FALSE(fs::exists(file));
  // A second take finds no file and gives an empty list, not an error.
  EXPECT_TRUE(take_grace_file(file).empty());

  // A text that does not read is still deleted.
  tqv_test::write_file(file, "[{\"from_id\":");
  EXPECT_TRUE(take_grace_file(file).empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST(GraceFile, GrantsAtLoad) {
  const uint64_t now = 1'000'000;
  const std::vector<GraceEntry> entries{
      {"equal", Perm{}, now, std::string("k")},        // dropped: until == now
      {"past", Perm{}, now - 5, std::string("k")},
      {"long", Perm{true}, now + 500, std::string("k")},  // capped at 120
      {"short", Perm{}, now + 7, std::nullopt},
      {"dup", Perm{true}, now + 10, std::string("first")},
      {"dup", Perm{false, true}, now + 20, std::string("second")},  // the later stays
  };
  // Six entries become three grants, keyed by from_id. The seconds are `until` minus `now`:
  // `short` gets 7, `long` would get 500 but is cut to 120, and the two `dup` entries share one
  // grant.
  const auto grants = grace_grants(entries, now);
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants.at("long").seconds, 120u);
  EXPECT_EQ(grants.at("long").perm, Perm{true});
  EXPECT_EQ(grants.at("short").seconds, 7u);
  EXPECT_EQ(grants.at("short").key, std::nullopt);
  EXPECT_EQ(grants.at("dup").seconds, 20u);
  // The later entry replaces the earlier one whole, its key as well as its seconds.
  EXPECT_EQ(grants.at("dup").key, "second");
}

}  // namespace
