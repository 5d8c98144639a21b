/*
 * Checks the small helpers for received names and for measured samples. Path and folder tests feed
 * hostile or clashing text and expect a refusal or a distinct folder name. The sample tests follow
 * the numbers from optional values to a list without gaps, then through the 95th percentile
 * position to the final statistics.
 */
#include <gtest/gtest.h>

#include <set>

#include "order/safe_relative_path.hpp"
#include "order/samples.hpp"
#include "order/text_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tqv_core::order;

TEST(SafeRelativePath, Table) {
  struct Case {
    std::string text;
    std::optional<fs::path> want;
  };
  // The limit is 4096 bytes: 4095 + 1 just fits, 4096 + 1 does not.
  const std::string long_ok = std::string(4095, 'a') + "b";
  const std::string long_bad = std::string(4096, 'a') + "b";
  // Bad text is refused, not repaired: "a/.." would resolve to a harmless place and still gives
  // nullopt. "..." passes because just "." and ".." are special. The case with a NUL gives its
  // length, as the literal would otherwise end at "a", a valid path.
  const Case cases[] = {
      {"a/b.txt", fs::path("a") / "b.txt"},
      {"a.txt", fs::path("a.txt")},
      {"docs", fs::path("docs")},
      {"x/y/z", fs::path("x") / "y" / "z"},
      {"...", fs::path("...")},
      {".hidden", fs::path(".hidden")},
      {"zażółć/ü", fs::path("zażółć") / "ü"},
      {"a b/ c ", fs::path("a b") / " c "},
      {long_ok, fs::path(long_ok)},
      {long_bad, std::nullopt},
      {"", std::nullopt},
      {"a//b", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"./a", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../../etc/passwd", std::nullopt},
      {"C:x", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_relative_path(c.text), c.want) << c.text.substr(0, 40);
  }
}

TEST(KeepAlnumDash, Table) {
  EXPECT_EQ(keep_alnum_dash("ab-12_x.y"), "ab-12xy");
  EXPECT_EQ(keep_alnum_dash("a1:b/2"), "a1b2");
  // Letters outside ASCII are dropped as well, so quite different ids can become the same text,
  // here an empty one.
  EXPECT_EQ(keep_alnum_dash("żółć"), "");
  EXPECT_EQ(keep_alnum_dash(""), "");
  EXPECT_EQ(keep_alnum_dash("AZaz09-"), "AZaz09-");
  EXPECT_EQ(keep_alnum_dash(" \t../"), "");
}

TEST(ClipFolderName, DistinctSessionsNeverShareAFolder) {
  // Ids that keep_alnum_dash leaves alone name their folder themselves.
  EXPECT_EQ(clip_folder_name("3f2a-77b1"), "3f2a-77b1");
  // Several ids reduce to "a1b2" or to nothing once cleaned, and the two long ones differ in their
  // last character alone. Neither cleaning nor cutting to length would keep them apart, so the
  // name must depend on the whole id.
  const std::string ids[] = {"a1:b/2", "a1b2", "a1/b:2", "a_1b2", "", "..", ".", "żółć", "ółć", "a1b2_x",
                             std::string(300, '/'), std::string(300, 'a') + "/", std::string(300, 'a') + ":"};
  std::set<std::string> names;
  for (const auto& id : ids) {
    const auto name = clip_folder_name(id);
    EXPECT_FALSE(name.empty()) << id;
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_LE(name.size(), 100u) << id;
    EXPECT_EQ(clip_folder_name(id), name) << "stable for one id";
    EXPECT_TRUE(names.insert(name).second) << "shared folder for " << id << ": " << name;
  }
  // A changed id keeps its cleaned text in front, followed by "_", a character that
  // keep_alnum_dash removes and that therefore cannot occur in a name taken over unchanged.
  EXPECT_TRUE(clip_folder_name("a1:b/2").starts_with("a1b2_"));
}

TEST(Samples, PresentValuesInOrder) {
  EXPECT_EQ(collect_present_samples(std::vector<std::optional<double>>{}), std::vector<double>{});
  EXPECT_EQ(collect_present_samples(std::vector<std::optional<double>>{std::nullopt, std::nullopt}),
            std::vector<double>{});
  // 0.0 is a measured value and stays; just the missing one is skipped.
  EXPECT_EQ(collect_present_samples(std::vector<std::optional<double>>{3.0, std::nullopt, 1.0, 0.0}),
            (std::vector<double>{3.0, 1.0, 0.0}));
  struct Sample {
    std::optional<double> rtt;
  };
  const std::vector<Sample> samples{{5.0}, {}, {7.5}};
  EXPECT_EQ(collect_present_samples(samples, [](const Sample& s) { return s.rtt; }), (std::vector<double>{5.0, 7.5}));
}

// Positions count from 1 and are 0.95 * n rounded up: 20 gives 19, 21 gives 19.95 and so 20, 101
// gives 95.95 and so 96.
TEST(Samples, P95PositionTable) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1},  {2, 2},   {10, 10}, {19, 19}, {20, 19},
                                                       {21, 20}, {40, 38}, {100, 95}, {101, 96}, {1000, 950}};
  for (const auto& [n, want] : cases) EXPECT_EQ(p95_position(n), want) << n;
}

TEST(Samples, MetricStats) {
  EXPECT_EQ(metric_stats({}), std::nullopt);
  auto one = metric_stats({4.0});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->min, 4.0);
  EXPECT_EQ(one->max, 4.0);
  EXPECT_EQ(one->p95, 4.0);
  EXPECT_EQ(one->avg, 4.0);
  // With two values the position is 2, so the p95 is the larger one. The input is not in order, so
  // min and max cannot be read off its ends.
  auto two = metric_stats({9.0, 1.0});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->min, 1.0);
  EXPECT_EQ(two->max, 9.0);
  EXPECT_EQ(two->p95, 9.0);
  EXPECT_EQ(two->avg, 5.0);
  std::vector<double> hundred;
  // Filled from 100 down to 1, so p95 is 95 just when the values are put in ascending order first:
  // position 95 of the unsorted list holds 6. The average is 5050 / 100.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  auto h = metric_stats(hundred);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->min, 1.0);
  EXPECT_EQ(h->max, 100.0);
  EXPECT_EQ(h->p95, 95.0);
  EXPECT_EQ(h->avg, 50.5);
}

}  // namespace
