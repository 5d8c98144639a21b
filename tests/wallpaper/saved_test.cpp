/*
 * Checks the JSON form of Saved, the record of a wallpaper and its colour, in both directions. The
 * first test fixes the exact text to_json() gives, the second sends records through to_json() and
 * from_str(), and the third feeds from_str() a table of good and bad texts.
 */
#include <gtest/gtest.h>

#include "state/saved_wallpaper.hpp"

using tqv_core::state::Saved;

// The colours cover both ends of the u32 range, 0 and 4294967295. Quotes, backslashes and newlines
// are escaped, while ż stays as UTF-8.
TEST(SavedRecord, WritesCompactObjectInKeyOrder) {
  // The form the wallpaper code relies on: compact, keys in this order.
  EXPECT_EQ((Saved{"C:\\Users\\a\\b.jpg", 2367776}.to_json()), R"({"wallpaper":"C:\\Users\\a\\b.jpg","color":2367776})");
  EXPECT_EQ((Saved{"", 0}.to_json()), R"({"wallpaper":"","color":0})");
  EXPECT_EQ((Saved{"/home/ż\"q\n", 4294967295u}.to_json()), "{\"wallpaper\":\"/home/ż\\\"q\\n\",\"color\":4294967295}");
}

TEST(SavedRecord, ReadsWhatItWrites) {
  for (const Saved& s : {Saved{"file:///usr/share/b.png", 0x242120}, Saved{"", 4294967295u}, Saved{"ą\\b", 1}})
    EXPECT_EQ(Saved::from_str(s.to_json()), s);
}

TEST(SavedRecord, Reading) {
  struct Case {
    const char* text;
    std::optional<Saved> ok;
    const char* error_part;
  };
  // Unknown keys are skipped and key order is free; an array gives the fields by position.
  // 4294967296 is the first value past u32. An empty object is reported by its first missing
  // field, wallpaper.
  const Case cases[] = {
      {R"( {"color":5,"wallpaper":"x","extra":[1,{"a":null}]} )", Saved{"x", 5}, nullptr},
      {R"(["x", 7])", Saved{"x", 7}, nullptr},
      {R"({"wallpaper":"x"})", std::nullopt, "missing field `color`"},
      {R"({"color":1})", std::nullopt, "missing field `wallpaper`"},
      {R"({})", std::nullopt, "missing field `wallpaper`"},
      {R"({"wallpaper":"x","color":1,"color":2})", std::nullopt, "duplicate field `color`"},
      {R"({"wallpaper":"x","wallpaper":"y","color":2})", std::nullopt, "duplicate field `wallpaper`"},
      {R"({"wallpaper":"x","color":-1})", std::nullopt, "expected u32"},
      {R"({"wallpaper":"x","color":4294967296})", std::nullopt, "expected u32"},
      {R"({"wallpaper":"x","color":1.5})", std::nullopt, "expected u32"},
      {R"({"wallpaper":null,"color":1})", std::nullopt, "expected a string"},
      {R"(["x"])", std::nullopt, "invalid length 1"},
      {R"("x")", std::nullopt, "expected struct Saved"},
      {R"({"wallpaper":"x","color":1} x)", std::nullopt, " at line 1 column"},
      {"{\"wallpaper\":\n\"x\",", std::nullopt, " at line 2 column"},
      {"", std::nullopt, " at line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Saved::from_str(c.text);
    if (c.ok) {
      EXPECT_EQ(r, *c.ok);
    } else {
      // Must stop the test here: error() on a result that holds a value is undefined.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      // Each refusal also names its position, whatever its cause.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}
