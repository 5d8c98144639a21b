/*
 * Checks how text from outside is made fit for a log line: the limit counts bytes, control
 * characters become "?", and cut text ends with its full length.
 */
#include <gtest/gtest.h>

#include "log/outside_text.hpp"

namespace {

using tqv_core::log::outside_text;

TEST(OutsideText, ShortTextStaysLongTextIsCutWithItsLength) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  // With a limit of 3, the second character would take bytes 3 and 4, so only the first 2 bytes
  // stay, while the note still gives all 7.
  const Case cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde... (6 B)"},
      // "żółw": the cut never splits a character.
      {"\xC5\xBC\xC3\xB3\xC5\x82w", 3, "\xC5\xBC... (7 B)"},
      {"\xC5\xBC\xC3\xB3\xC5\x82w", 4, "\xC5\xBC\xC3\xB3... (7 B)"},
      // A line break cannot start a forged record.
      {"a\nWARN b\r\x7f\t", 20, "a?WARN b???"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text(c.text, c.max), c.shown) << c.text;
}

TEST(OutsideText, SixteenMebibytesBecomeTwoHundredBytesAndTheLength) {
  const std::string huge(16 * 1024 * 1024 + 10, 'A');
  // No limit is passed, so this also pins the default of 200 bytes.
  EXPECT_EQ(outside_text(huge), std::string(200, 'A') + "... (16777226 B)");
}

}  // namespace
