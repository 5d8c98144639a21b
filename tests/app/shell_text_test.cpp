/*
 * Checks the shell's text helpers, which turn plain arguments into strings, against exact expected
 * results. parse_viewer_target yields either a normalised target or the key err.id_format, and its
 * results have the form that viewer_address and viewer_title are given here. The tests share no
 * state, so they can run in any order.
 */
#include "app/shell_text.hpp"

#include <gtest/gtest.h>

namespace shell = farlin_remote_lib::shell;

TEST(ViewerTarget, TableOfTexts) {
  struct Case {
    std::string text;
    std::string want;  // "" = err.id_format
  };
  const std::string n25(25, 'a');
  // Nine digits remain a number once blanks and dashes are gone; 8 or 10 fail. Names are
  // lowercased and get @fl if they lack it: 25 characters pass, 26 do not. With @fl written out,
  // even 12345678 is taken as a name.
  const Case cases[] = {
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {"123456789", "123456789"},
      {"\t123\u00a0456\u3000789\n", "123456789"},
      {"12345678", ""},
      {"1234567890", ""},
      {"", ""},
      {"  -- ", ""},
      {"Office-PC", "office-pc@fl"},
      {"Office-PC@FL", "office-pc@fl"},
      {"  abc.d@fl ", "abc.d@fl"},
      {"ab", ""},
      {"ab@fl", ""},
      {"-abc", ""},
      {"-abc@fl", ""},
      {n25, n25 + "@fl"},
      {n25 + "a", ""},
      {"zoë-pc", ""},
      {"abc def", ""},
      {"12345678@fl", "12345678@fl"},
  };
  for (const auto& c : cases) {
    auto got = shell::parse_viewer_target(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "err.id_format");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ViewerTarget, AddressesAndTitles) {
  EXPECT_EQ(shell::viewer_address("office-pc@fl", std::nullopt, false), "viewer.html?target=office-pc%40fl");
  // Only the exact text "best" adds q; "fast" and "Best" below leave it out. The last argument
  // adds fit=0 when true.
  EXPECT_EQ(shell::viewer_address("123456789", "best", true), "viewer.html?target=123456789&q=best&fit=0");
  EXPECT_EQ(shell::viewer_address("123456789", "fast", false), "viewer.html?target=123456789");
  EXPECT_EQ(shell::viewer_address("123456789", "Best", false), "viewer.html?target=123456789");
  EXPECT_EQ(shell::viewer_title("123456789"), "123 456 789 - Tovana");
  EXPECT_EQ(shell::viewer_title("office-pc@fl"), "office-pc@fl - Tovana");
  EXPECT_EQ(shell::accept_address("a/b?c d~é"), "accept.html?session=a%2Fb%3Fc%20d%7E%C3%A9");
}

TEST(ViewerTarget, MessageIsTrimmedAndCutByCharacters) {
  EXPECT_EQ(shell::viewer_message("   "), std::nullopt);
  EXPECT_EQ(shell::viewer_message("  hi \n"), "hi");
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "ż";  // two bytes each
  auto cut = shell::viewer_message(long_text);
  ASSERT_TRUE(cut);
  // The 400 characters take 800 bytes; 600 bytes are 300 whole characters, so the limit counts
  // characters, not bytes.
  EXPECT_EQ(cut->size(), 600u);
}

TEST(StartLine, Templates) {
  EXPECT_EQ(shell::start_line("0.1.12", false, ""), "start 0.1.12");
  EXPECT_EQ(shell::start_line("0.1.12", false, "0.1.12\n"), "start 0.1.12");
  EXPECT_EQ(shell::start_line("0.1.12", true, "0.1.11"), "start 0.1.12 (w tle) - po aktualizacji z 0.1.11");
  EXPECT_EQ(shell::start_line("0.1.12", false, " 0.1.11 \n"), "start 0.1.12 - po aktualizacji z 0.1.11");
}

TEST(NotificationBody, PlainTextEvenWhereMarkupIsRead) {
  // The ampersand of an inserted &lt; must not be escaped again, or it would read &amp;lt; here.
  EXPECT_EQ(shell::notification_body("<b>Anna</b> & co", true), "&lt;b&gt;Anna&lt;/b&gt; &amp; co");
  EXPECT_EQ(shell::notification_body("<b>Anna</b> & co", false), "<b>Anna</b> & co");
  EXPECT_EQ(shell::notification_body("zażółć", true), "zażółć");
}
