/*
 * Checks the orderings used for text, numbers, displays, folder entries, summary events and number
 * pairs. Each test hands a shuffled list to a sort that works in place and compares the full
 * result. The inputs sit where a simpler comparison would go wrong: signed zeros, NaN, bytes above
 * 0x7f, equal keys and values of the wrong type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "order/compare.hpp"
#include "order/sorts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tqv_core::platform::DisplayInfo;
using namespace tqv_core::order;

// Exact representation of a double. The tests need it because -0.0 == +0.0 is true and a NaN does
// not equal itself, so == cannot confirm their places.
uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

TEST(Order, BytesLess) {
  EXPECT_TRUE(bytes_less("B", "a"));
  EXPECT_TRUE(bytes_less("a", "a.txt"));
  // Plain byte order, not a natural sort: '1' is less than '2', so file10 comes first.
  EXPECT_TRUE(bytes_less("file10", "file2"));
  EXPECT_TRUE(bytes_less("z", "\xc3\xa9"));  // é after z: bytes are unsigned
  EXPECT_TRUE(bytes_less("10", "9"));
  EXPECT_TRUE(bytes_less("abc", "abcd"));
  EXPECT_FALSE(bytes_less("abc", "abc"));
  EXPECT_TRUE(bytes_less("", "a"));
}

TEST(Order, SortF64UsesTheTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bit 63 is the sign; setting it gives a negative NaN, which the total order puts before -inf.
  const double neg_nan = from_bits(bits(nan) | (1ull << 63));
  // With plain < a NaN would compare as equivalent to every number, which breaks the ordering that
  // std::sort requires.
  std::vector<double> values{inf, -0.0, nan, +0.0, -1.5};
  sort_f64(values);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], -1.5);
  EXPECT_EQ(bits(values[1]), bits(-0.0));
  EXPECT_EQ(bits(values[2]), bits(+0.0));
  EXPECT_EQ(values[3], inf);
  EXPECT_TRUE(std::isnan(values[4]));

  std::vector<double> all{nan, 3.0, -inf, neg_nan, 1e-300, -1e300, inf, -0.0, 0.0};
  sort_f64(all);
  const std::vector<uint64_t> want{bits(neg_nan), bits(-inf), bits(-1e300), bits(-0.0), bits(0.0),
                                   bits(1e-300), bits(3.0),   bits(inf),    bits(nan)};
  std::vector<uint64_t> got;
  for (double v : all) got.push_back(bits(v));
  EXPECT_EQ(got, want);
}

TEST(Order, SortDisplaysPutsThoseHoldingTheOriginFirstStably) {
  struct Case {
    std::vector<DisplayInfo> in;
    std::vector<std::string> want;
  };
  // Rectangles are left, top, right, bottom. A display holds the origin when left and top are at
  // most 0 and right and bottom are above 0; "c" in the third case misses it by a top of 1.
  const Case cases[] = {
      {{{"R", 1920, 0, 3840, 1080}, {"P", 0, 0, 1920, 1080}}, {"P", "R"}},
      // Right edge 0 does not hold the origin; a rectangle around it does.
      {{{"L", -1920, 0, 0, 1080}, {"C", -100, -100, 100, 100}}, {"C", "L"}},
      // None holds it: enumeration order stays.
      {{{"a", 10, 0, 20, 10}, {"b", -20, 0, 0, 10}, {"c", 0, 1, 10, 10}}, {"a", "b", "c"}},
      // Duplicated displays share a rectangle and keep their order; so do the rest.
      {{{"x", 1920, 0, 3840, 1080}, {"d1", 0, 0, 1920, 1080}, {"y", 0, 1080, 1920, 2160}, {"d2", 0, 0, 1920, 1080}},
       {"d1", "d2", "x", "y"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The sort changes its argument, and the cases are const.
    auto list = c.in;
    sort_displays(list);
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.device_name);
    EXPECT_EQ(names, c.want);
  }
}

TEST(Order, SortDirEntriesByNameBytes) {
  const tqv_test::TempDir dir;
  const std::vector<std::string> names{"b.txt", "file2", "A.txt", "a.txt", "file10", "a", "\xc3\xa9t\xc3\xa9", "z"};
  for (const auto& n : names) {
    if (n == "a") fs::create_directory(dir / n);  // folders are not put first
    else tqv_test::write_file(dir / n, "x");
  }
  // A directory iterator gives entries in no specified order, so the expected order can come from
  // the sort alone.
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e);
  sort_dir_entries(entries);
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.path().filename().string());
  // The folder "a" stands between "A.txt" and "a.txt", just where its name puts it, and the name
  // starting with byte 0xc3 comes after "z".
  EXPECT_EQ(got, (std::vector<std::string>{"A.txt", "a", "a.txt", "b.txt", "file10", "file2", "z",
                                           "\xc3\xa9t\xc3\xa9"}));
}

TEST(Order, SortSummaryEventsByTimeStably) {
  using nlohmann::json;
  std::vector<json> events{
      json{{"t_s", 5.0}, {"kind", "first"}},
      json{{"kind", "no time"}},
      json{{"t_s", 2.5}, {"kind", "third"}},
      json{{"t_s", 3}, {"kind", "integer"}},
      json{{"t_s", nullptr}, {"kind", "null"}},
      json("a text"),
      json::array({1, 2}),
      json{{"t_s", 2.5}, {"kind", "third again"}},
      json{{"t_s", "7"}, {"kind", "string time"}},
      json{{"t_s", -1.0}, {"kind", "negative"}},
      json{{"t_s", -0.0}, {"kind", "minus zero"}},
  };
  // An event without a numeric t_s sorts as +0.0, be it a missing field, null, the text "7" or no
  // object at all. So these five follow -1.0 and -0.0 in their input order, ahead of 2.5. The
  // integer 3 counts as a number and lands between 2.5 and 5.0.
  sort_summary_events(events);
  std::vector<std::string> got;
  // Events without a kind are shown as their JSON text, hence the quotes around "a text" in the
  // expected list.
  for (const auto& e : events) got.push_back(e.is_object() && e.contains("kind") ? e["kind"].get<std::string>() : e.dump());
  EXPECT_EQ(got, (std::vector<std::string>{"negative", "minus zero", "no time", "null", "\"a text\"", "[1,2]",
                                           "string time", "third", "third again", "integer", "first"}));
}

TEST(Order, SortU32Pairs) {
  std::vector<std::pair<uint32_t, uint32_t>> modes{{1920, 1080}, {800, 600}, {1920, 1080}, {1920, 1200}, {1024, 768},
                                                   {4294967295u, 0}, {0, 4294967295u}};
  sort_u32_pairs(modes);
  // The first number decides and the second breaks ties: 1920x1080 comes before 1920x1200. Equal
  // pairs are both kept, and the largest uint32_t sorts last as an unsigned value.
  EXPECT_EQ(modes, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {0, 4294967295u}, {800, 600}, {1024, 768}, {1920, 1080}, {1920, 1080}, {1920, 1200},
                       {4294967295u, 0}}));
}

}  // namespace
