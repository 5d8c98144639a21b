/*
 * Checks that a file is moved out of the way under a name made of its own name, ".bad-" and the
 * given time, without overwriting an earlier copy.
 */
#include "fs/set_aside.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

TEST(SetAside, RenamesWithTheTimeAndNeverReplacesAnEarlierCopy) {
  tqv_test::TempDir dir;
  const auto file = dir / "config.json";
  tqv_test::write_file(file, "first");
  auto one = tqv_core::fs::set_aside(file, 1700000000);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, dir / "config.json.bad-1700000000");

  tqv_test::write_file(file, "second");
  // The same second is used again on purpose: the plain name is taken, so "-1" is appended.
  auto two = tqv_core::fs::set_aside(file, 1700000000);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, dir / "config.json.bad-1700000000-1");
  EXPECT_EQ(tqv_test::read_file(*one), "first");
  EXPECT_EQ(tqv_test::read_file(*two), "second");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SetAside, MissingFileIsTheSystemsError) {
  tqv_test::TempDir dir;
  auto r = tqv_core::fs::set_aside(dir / "none.json", 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
