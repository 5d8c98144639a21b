// The shared field readers and writers, JsonValue's canonical form and the
// float and string texts of the writer.
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "records/fields.hpp"
#include "records/text_reader.hpp"

namespace tqv_core::records {
namespace {

// A text that does not parse is recorded as a failure and replaced by a default value, so the
// caller's other checks still run. An ASSERT would not compile here, as it needs a function
// returning void. finish is not called, so text after the value is not looked at.
BufferedValue parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : BufferedValue{};
}

// A template because each reader returns its own value type. The value itself is dropped; only
// success or the error text counts.
template <typename F>
std::string outcome(F reader, std::string_view text) {
  auto r = reader(parse(text));
  if (!r) return r.error();
  return "<ok>";
}

TEST(RecordsFields, ReadersRefuseWithTheirExpectedTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case str_cases[] = {
      {"\"x\"", "<ok>"},
      {"null", "invalid type: null, expected a string"},
      {"5", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : str_cases) EXPECT_EQ(outcome(read_str_field, c.text), c.error) << c.text;

  // 4294967295 is the largest u32. One more is the right type with a wrong value, hence "invalid
  // value". 1.0 and 1e2 are whole numbers but were written as floats, hence "invalid type", and
  // the message shows 1e2 in the writer's form, 100.0.
  const Case u32_cases[] = {
      {"4294967295", "<ok>"},
      {"0", "<ok>"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : u32_cases) EXPECT_EQ(outcome(read_u32_field, c.text), c.error) << c.text;

  // 18446744073709551616 is 2^64, one past the largest u64. The parser has already turned it into
  // a float, so the error names the type and not the range.
  const Case u64_cases[] = {
      {"18446744073709551615", "<ok>"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"2.5", "invalid type: floating point `2.5`, expected u64"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(outcome(read_u64_field, c.text), c.error) << c.text;

  EXPECT_EQ(outcome(read_u8_field, "255"), "<ok>");
  EXPECT_EQ(outcome(read_u8_field, "256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome(read_bool_field, "1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(outcome(read_bool_field, "null"), "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome(read_f64_field, "\"1\""), "invalid type: string \"1\", expected f64");
  // Null is not an empty list, and a bad element fails the whole list with that element's own
  // error.
  EXPECT_EQ(outcome(read_str_list_field, "null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome(read_str_list_field, "[\"a\",1]"), "invalid type: integer `1`, expected a string");
}

TEST(RecordsFields, ReadersConvert) {
  // An integer is accepted where a float is wanted, though the integer readers refuse 1.0.
  EXPECT_EQ(*read_f64_field(parse("1")), 1.0);
  EXPECT_EQ(*read_f64_field(parse("-3")), -3.0);
  EXPECT_EQ(*read_f64_field(parse("0.25")), 0.25);
  EXPECT_EQ(*read_u64_field(parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // The star unwraps the reader's result; what is compared is the optional inside it. Null is thus
  // a success without a value, not an error.
  EXPECT_EQ(*read_opt_u64_field(parse("null")), std::nullopt);
  EXPECT_EQ(*read_opt_str_field(parse("null")), std::nullopt);
  EXPECT_EQ(*read_opt_str_field(parse("\"a\"")), std::optional<std::string>("a"));
  EXPECT_TRUE(read_str_list_field(parse("[]"))->empty());
  EXPECT_EQ(*read_str_list_field(parse("[\"a\",\"b\"]")), (std::vector<std::string>{"a", "b"}));
}

TEST(RecordsFields, NamedValueForms) {
  constexpr std::array<std::string_view, 4> names{"auto", "best", "balanced", "speed"};
  // The reader returns an index into names, so the lambda maps it back to the name to make the
  // cases readable.
  auto named = [&](std::string_view text) -> std::string {
    auto r = read_named_value(parse(text), names);
    return r ? std::string(names[*r]) : r.error();
  };
  EXPECT_EQ(named("\"balanced\""), "balanced");
  // A name may also be the single key of a map, as long as its value is null or an empty map. A
  // number or a map with members is refused as not being a unit.
  EXPECT_EQ(named("{\"balanced\":null}"), "balanced");
  EXPECT_EQ(named("{\"balanced\":{}}"), "balanced");
  EXPECT_EQ(named("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(named("{\"auto\":null,\"best\":null}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(named("{\"best\":1}"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(named("{\"best\":{\"a\":1}}"), "invalid type: map, expected unit");
  EXPECT_EQ(named("2"), "invalid type: integer `2`, expected string or map");
  // The list of names is worded by its length: "one of" for four, "or" for two, and the bare name
  // for one.
  EXPECT_EQ(named("\"fast\""), "unknown variant `fast`, expected one of `auto`, `best`, `balanced`, `speed`");
  constexpr std::array<std::string_view, 2> two{"a", "b"};
  EXPECT_EQ(read_named_value(parse("\"c\""), two).error(), "unknown variant `c`, expected `a` or `b`");
  constexpr std::array<std::string_view, 1> one{"a"};
  EXPECT_EQ(read_named_value(parse("\"c\""), one).error(), "unknown variant `c`, expected `a`");
}

TEST(RecordsFields, JsonValueIsKeyOrderedLastWins) {
  // Two rules meet here: the later "a" replaces the earlier one, giving 3, and the keys come out
  // sorted whatever their order in the text.
  EXPECT_EQ(to_compact_text(to_json_value(parse(R"({"b":1,"a":2,"a":3})"))), R"({"a":3,"b":1})");
  EXPECT_EQ(to_compact_text(to_json_value(parse(R"({"type": "answer", "sdp": "v=0"})"))),
            R"({"sdp":"v=0","type":"answer"})");
  // Byte order: a prefix first, upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ(to_compact_text(to_json_value(parse("{\"ab\":1,\"a\":2,\"B\":3,\"\xC3\xA9\":4,\"z\":5}"))),
            "{\"B\":3,\"a\":2,\"ab\":1,\"z\":5,\"\xC3\xA9\":4}");
  // The kind of a number survives: 3 stays an integer and 2.0 keeps its point, so a reader that
  // tells them apart sees the same type again.
  EXPECT_EQ(to_compact_text(to_json_value(parse(R"([3, -2, 1.5, 2.0, true, null, {}, [] ])"))),
            R"([3,-2,1.5,2.0,true,null,{},[]])");
}

TEST(RecordsFields, FloatsAreShortestWithPointZero) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Plain digits are used up to 1e15 and the exponent form from 1e16. At the small end 1e-5 is
  // still plain and 1e-6 is not. JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.v);
    EXPECT_EQ(out, c.text);
    // Only finite values make the round trip, since null would not read as f64. The comparison
    // after it cannot tell -0.0 from 0.0; the text check above does.
    if (std::isfinite(c.v)) {
      TextReader r(out);
      auto back = r.parse_value();
      ASSERT_TRUE(back.has_value()) << out;
      EXPECT_EQ(*read_f64_field(*back), c.v) << out;
    }
  }
}

TEST(RecordsFields, StringsAreEscapedAndInvalidUtf8Replaced) {
  std::string out;
  write_json_string(out, "\"\\\n\t\x01/\xC3\xA9\x7F\b\f\r\x1f");
  EXPECT_EQ(out, "\"\\\"\\\\\\n\\t\\u0001/\xC3\xA9\x7F\\b\\f\\r\\u001f\"");

  // A surrogate pair read from escapes comes back as four UTF-8 bytes.
  out.clear();
  // D83D and DE00 join to 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
  write_value(out, to_json_value(parse(R"("\uD83D\uDE00")")));
  EXPECT_EQ(out, "\"\xF0\x9F\x98\x80\"");

  // Never throws and always yields valid JSON, even for bad bytes.
  out.clear();
  // The literal is split because "b" is a hex digit and would otherwise belong to the \xFF escape.
  // The stray byte and the cut-off sequence at the end each become one U+FFFD, written as EF BF
  // BD.
  write_json_string(out, std::string("a\xFF" "b\xC3", 4));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // The key is bad as well as the value, because keys go through the same output and could break
  // the text too.
  JsonValue v = JsonValue::object();
  v["k\xFE"] = std::string("\xED\xA0\x80");  // a UTF-8 encoded surrogate is not valid UTF-8
  out = to_compact_text(v);
  TextReader r(out);
  EXPECT_TRUE(r.parse_value().has_value()) << out;
}

TEST(RecordsFields, CompactWritersAndPrettyLayout) {
  std::string out;
  // The writer appends to out and closes the object in finish, so out is complete only after that
  // call.
  ObjectWriter w(out);
  write_str_field(w, "s", "a\"b");
  write_bool_field(w, "b", false);
  // This helper writes null for an unset optional and keeps the key, unlike the blob frames, which
  // drop it.
  write_opt_str_field(w, "o", std::nullopt);
  write_opt_str_field(w, "p", std::string("x"));
  write_u32_field(w, "u", 4294967295u);
  write_u64_field(w, "w", 18446744073709551615ull);
  w.finish();
  EXPECT_EQ(out, R"({"s":"a\"b","b":false,"o":null,"p":"x","u":4294967295,"w":18446744073709551615})");

  out.clear();
  ObjectWriter empty(out);
  empty.finish();
  EXPECT_EQ(out, "{}");

  JsonValue v = JsonValue::parse(R"({"b":[1,{"c":2.0}],"a":{},"d":[]})");
  // Keys are sorted here too and each level adds two spaces. Empty objects and arrays stay on one
  // line even inside a larger value.
  EXPECT_EQ(to_pretty_text(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": 2.0\n    }\n  ],\n  \"d\": []\n}");
  EXPECT_EQ(to_pretty_text(JsonValue::object()), "{}");
}

}  // namespace
}  // namespace tqv_core::records
