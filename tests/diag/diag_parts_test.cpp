/*
 * Feeds short literal texts to the readers behind the machine report and checks the values they
 * return. The cases centre on input that is damaged, partial or absent, and on keeping "unknown"
 * apart from zero or empty. No files or helper programs are used, so a failure points at a single
 * reader.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diag/readers.hpp"
#include "diag/text.hpp"

namespace {

using nlohmann::json;
namespace d = tqv_core::diag;

TEST(DiagParts, UsageRoundsHalfAwayFromZeroAndIsNullWhenUnknown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 12.25 is exact in binary, so this is a true tie: 122.5 tenths go up to 123. Rounding to even
  // would give 12.2.
  EXPECT_EQ(d::usage_value(12.25), json(12.3));
  EXPECT_EQ(d::usage_value(12.34), json(12.3));
  EXPECT_EQ(d::usage_value(0.0), json(0.0));
  EXPECT_EQ(d::usage_value(nan), json(nullptr));
  EXPECT_EQ(d::usage_value(std::numeric_limits<double>::infinity()), json(nullptr));
  EXPECT_EQ(d::round1(-12.25), -12.3);

  // The fields are idle, then total. Idle grows by 351 of 400, so 49 were busy: 49 / 400 = 12.25
  // %.
  const d::CpuTimes a{100, 1000}, b{451, 1400};
  EXPECT_EQ(d::usage_pct(a, b), 12.25);
  EXPECT_TRUE(std::isnan(d::usage_pct(a, a)));             // no time passed
  EXPECT_TRUE(std::isnan(d::usage_pct(b, a)));             // counters went back
  EXPECT_TRUE(std::isnan(d::usage_pct(std::nullopt, b)));  // unreadable
  EXPECT_FALSE(d::parse_cpu_times("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(d::parse_cpu_times("cpu  1 2 x 4\n"));
  auto t = d::parse_cpu_times("cpu  10 1 5 80 4 0 0 0 9 9\n");
  ASSERT_TRUE(t);
  // Idle is 80 plus the 4 of I/O wait, and the total is 10 + 1 + 5 + 80 + 4.
  EXPECT_EQ(t->idle, 84u);
  EXPECT_EQ(t->total, 100u);  // guest time is part of user time already
}

TEST(DiagParts, ArchitectureNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"i386", "x86"},     {"i686", "x86"},
      {"i786", "i786"},     {"armv7l", "armv7l"}, {"riscv64", "riscv64"}, {"", "unknown"}};
  // Names outside the known ones pass through unchanged, as i786 does.
  for (auto [machine, want] : cases) EXPECT_EQ(d::arch_name(machine), want) << machine;
}

TEST(DiagParts, ToolOutputIsOneJsonValueMadeAnArray) {
  EXPECT_EQ(d::parse_tool_json(" \n{\"a\":1}\r\n\t"), json::parse(R"([{"a":1}])"));
  EXPECT_EQ(d::parse_tool_json("[1,2]\n"), json::parse("[1,2]"));
  // A null is still a value and gets wrapped. No value at all means the output was blank or not a
  // single JSON text.
  EXPECT_EQ(d::parse_tool_json("null"), json::parse("[null]"));
  EXPECT_EQ(d::parse_tool_json(""), std::nullopt);
  EXPECT_EQ(d::parse_tool_json("  \n"), std::nullopt);
  EXPECT_EQ(d::parse_tool_json("{\"a\":1} x"), std::nullopt);
  EXPECT_EQ(d::parse_tool_json("{\"a\":"), std::nullopt);
}

TEST(DiagParts, MachineTextsBecomeValidTrimmedUtf8) {
  // The literals are split because "\xffb" would be read as one long hex escape.
  EXPECT_EQ(d::to_valid_utf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(d::to_valid_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(d::clean_text("\xc2\xa0 Model X\xe3\x80\x80\n"), "Model X");
  // The limit counts characters: these two take four bytes.
  EXPECT_EQ(d::cut_chars("żółw", 2), "żó");
  EXPECT_EQ(d::cut_chars("ab", 5), "ab");
}

TEST(DiagParts, OsReleaseQuoting) {
  auto r = d::parse_os_release("# c\nNAME=\"Arch \\\"Linux\\\"\"\nID=arch\nPRETTY_NAME='Arch Linux'\nbroken\n=x\n");
  EXPECT_EQ(r["NAME"], "Arch \"Linux\"");
  EXPECT_EQ(r["ID"], "arch");
  EXPECT_EQ(r["PRETTY_NAME"], "Arch Linux");
  EXPECT_EQ(r.size(), 3u);
}

TEST(DiagParts, ProcessorCores) {
  // Two sockets of one core with two threads each; physical id tells them apart.
  auto two = d::parse_cpuinfo(
      "processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: 0\n\n"
      "processor: 2\nphysical id: 1\ncore id: 0\n\nprocessor: 3\nphysical id: 1\ncore id: 0\n");
  EXPECT_EQ(two.threads, 4u);
  // Cores are distinct pairs of physical id and core id, here (0,0) and (1,0).
  EXPECT_EQ(two.cores, json(2));
  EXPECT_EQ(two.brand, json(nullptr));
  auto odd = d::parse_cpuinfo("processor: 0\nmodel name:\ncpu MHz: fast\n");
  // An empty model name stays an empty string, while a missing one is null.
  EXPECT_EQ(odd.brand, json(""));
  EXPECT_EQ(odd.freq_mhz, json(nullptr));
  EXPECT_EQ(odd.cores, json(nullptr));
}

TEST(DiagParts, JournalLines) {
  std::string lines;
  for (int i = 0; i < 25; ++i) {
    lines += json({{"__REALTIME_TIMESTAMP", std::to_string(1'000'000 * i + 999'999)},
                   {"PRIORITY", "3"},
                   {"SYSLOG_IDENTIFIER", json::array({0x61, 0xff})},
                   {"MESSAGE", std::string(600, 'x') + "ł\nrest"}})
                 .dump();
    lines += i % 2 ? "\n{broken\n\n" : "\n";
  }
  // Broken and blank lines are skipped without counting, and reading stops at 20 entries.
  auto errors = d::parse_journal(lines);
  ASSERT_EQ(errors.size(), 20u);
  // 1,999,999 microseconds are cut down to 1 second, not rounded to 2.
  EXPECT_EQ(errors[1]["ts"], 1);
  EXPECT_EQ(errors[0]["source"], "a\xEF\xBF\xBD");
  EXPECT_EQ(errors[0]["kind"], "event_3");
  EXPECT_EQ(errors[0]["msg"], std::string(512, 'x'));

  auto short_msg = d::parse_journal(R"({"MESSAGE":"a\r\nb","_COMM":"c","PRIORITY":"1"})");
  // A missing time gives 0, _COMM stands in for the identifier, and just the newline ends the
  // message, so "\r" stays.
  EXPECT_EQ(short_msg, json::parse(R"([{"ts":0,"source":"c","kind":"event_1","msg":"a\r"}])"));
  EXPECT_EQ(d::parse_journal(""), json::array());
  EXPECT_EQ(d::parse_journal("No journal files were found.\n"), json::array());
}

}  // namespace
