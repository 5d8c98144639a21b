/*
 * Exercises the JSON form of Saved, a wallpaper path with a colour number: the exact text written,
 * the texts accepted, and how the message starts for those refused. Reading takes an object or a
 * two-value array.
 */
#include <gtest/gtest.h>

#include "state/saved_wallpaper.hpp"

namespace {

using tqv_core::state::Saved;

TEST(SavedWallpaper, GoldenCompactFileAndRoundTrip) {
  // The path holds both backslashes and quotes, so the escaping is checked in writing and in
  // reading.
  const Saved s{"C:\\Users\\kasia\\tapeta \"1\".jpg", 2367776};
  const std::string want = R"({"wallpaper":"C:\\Users\\kasia\\tapeta \"1\".jpg","color":2367776})";
  EXPECT_EQ(s.to_json(), want);
  auto back = Saved::from_str(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(Saved{}.to_json(), R"({"wallpaper":"","color":0})");
}

TEST(SavedWallpaper, ReadTable) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "" for success
  };
  // `color` must fit 32 bits: 4294967295 is the largest value accepted and 4294967296 fails. `1.0`
  // is refused although it is whole. With both fields absent, `wallpaper` is the one reported.
  // Unlike a repeated key, an unknown one is no error.
  const Case cases[] = {
      {R"({"color":5,"wallpaper":"w"})", ""},
      {R"( {"wallpaper":"w","color":4294967295,"other":{"a":[1]}} )", ""},
      {R"({"wallpaper":"w","color":0})", ""},
      {R"(["w",7])", ""},
      {R"({"wallpaper":"w"})", "missing field `color`"},
      {R"({})", "missing field `wallpaper`"},
      {R"({"color":1})", "missing field `wallpaper`"},
      {R"({"wallpaper":"w","color":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"wallpaper":"w","color":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"wallpaper":"w","color":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"wallpaper":"w","color":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"wallpaper":null,"color":1})", "invalid type: null, expected a string"},
      {R"({"wallpaper":"w","wallpaper":"v","color":1})", "duplicate field `wallpaper`"},
      {R"(["w"])", "invalid length 1, expected struct Saved with 2 elements"},
      {R"(["w",1,2])", "trailing characters"},
      {R"("w")", "invalid type: string \"w\", expected struct Saved"},
      {R"({"wallpaper":"w","color":1} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = Saved::from_str(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.text << "\n  got: " << r.error();
      // Besides its reason, the message must name a position, even for the empty text.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  // Compares the two results whole, to show that the order of the keys makes no difference.
  EXPECT_EQ(Saved::from_str(R"({"color":5,"wallpaper":"w"})"), Saved::from_str(R"({"wallpaper":"w","color":5})"));
}

}  // namespace
