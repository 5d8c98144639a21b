/*
 * Exercises the command-line table: values written into the bound variables, the exact error for a
 * refused line, and the usage text. table() ties the options to the fields of a Settings, and
 * parse() builds an argv as main would get it and runs the table over it. The Settings must
 * outlive the table, whose setters refer to it.
 */
#include "support/json_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults differ from the values given in the first test, so an option that writes nothing is
// noticed.
struct Settings {
  std::string signal;
  int width = 640;
  std::uint32_t height = 360;
  bool relay = false;
  std::vector<std::string> ice;
  std::string platform = "fake";
};

tqv_test::lines::Options table(Settings& s) {
  tqv_test::lines::Options o("host");
  o.text("--signal", "URL", s.signal)
      .number("--width", "N", s.width)
      .number("--height", "N", s.height)
      .flag("--relay-only", s.relay)
      .texts("--ice", "URL", s.ice)
      .choice("--platform", {"fake", "x11"}, s.platform);
  // The table can be returned by value because its setters refer to `s` and not to the table
  // itself.
  return o;
}

std::expected<void, std::string> parse(Settings& s, std::vector<std::string> args) {
  // Options::parse starts at index 1, so without a program name in front the first option would be
  // skipped.
  args.insert(args.begin(), "host");
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change from here on; the insert
  // therefore comes first.
  for (auto& a : args) argv.push_back(a.data());
  return table(s).parse(static_cast<int>(argv.size()), argv.data());
}

TEST(JsonLinesOptions, ValuesFlagsAndRepeats) {
  Settings s;
  ASSERT_TRUE(parse(s, {"--signal", "ws://127.0.0.1:1", "--relay-only", "--width", "-3", "--height", "720", "--ice",
                        "turn:a", "--ice", "turn:b", "--platform", "x11"}));
  EXPECT_EQ(s.signal, "ws://127.0.0.1:1");
  EXPECT_TRUE(s.relay);
  EXPECT_EQ(s.width, -3);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(s.ice, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ(s.platform, "x11");
}

TEST(JsonLinesOptions, RefusedCommandLines) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--colour", "red"}, "unknown option \"--colour\""},
      {{"--signal"}, "--signal: needs URL"},
      {{"--width", "12x"}, "--width: not a number in range: \"12x\""},
      {{"--width", ""}, "--width: not a number in range: \"\""},
      {{"--height", "-1"}, "--height: not a number in range: \"-1\""},
      {{"--height", "4294967296"}, "--height: not a number in range: \"4294967296\""},
      {{"--platform", "wayland"}, "--platform: unknown value \"wayland\""},
  };
  // The height rows sit just outside the range of uint32_t, at -1 and at 4294967296, the largest
  // value plus one. `--signal` fails because it is the last word and nothing follows it.
  for (const auto& c : cases) {
    Settings s;
    auto r = parse(s, c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonLinesOptions, UsageNamesEveryOption) {
  Settings s;
  // Options appear in the order they were added, and a flag shows no value name.
  EXPECT_EQ(table(s).usage(),
            "usage: host [--signal URL] [--width N] [--height N] [--relay-only] [--ice URL] [--platform fake|x11]\n");
}

}  // namespace
