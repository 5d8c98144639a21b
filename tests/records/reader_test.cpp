// The strict reader: syntax faults, nesting, strings, numbers, positions and
// the tagged-message walk, exercised through a small tagged shape.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "records/fields.hpp"
#include "records/record_reader.hpp"
#include "records/text_reader.hpp"

namespace tqv_core::records {
namespace {

// Feeds short JSON texts to TextReader and read_tagged_message and compares the value read, or the
// exact error text, with what is expected, so a changed word or column in a message fails a test.
// Helpers turn an outcome into something comparable: "<ok>" or the error, or the value itself.
// Untagged text goes through parse_value or skip_value and then finish, which notices leftover
// text. Tagged text goes through read_tagged_message, whose result read_variant_fields then
// matches against a RecordShape.
constexpr std::array<std::string_view, 3> kTags{"one", "two", "three"};
// The order of kTags matters: a message's variant is the index of its tag here, and the unknown
// variant error lists the tags in this order.
constexpr TaggedShape kShape{"Demo", kTags};

std::string tagged_error(std::string_view text) {
  auto m = read_tagged_message(text, kShape);
  return m ? std::string("<ok>") : m.error();
}

// finish runs only after a good parse, so a fault inside the value wins over trailing text. For "1
// 2" parse_value stops after the 1 and finish reports the 2 at column 3.
std::string value_error(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v.error();
  auto f = r.finish();
  return f ? std::string("<ok>") : f.error();
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
// finish is not called, so text after the value would go unnoticed here.
BufferedValue value_of(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : BufferedValue{};
}

TEST(RecordsReader, SyntaxFaultsHaveTheirMessagesAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"'a'", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"+1", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD83D\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD83D\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDE00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"/* c */ 1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

TEST(RecordsReader, AcceptsStrictJsonWithOnlyFourWhitespaceBytes) {
  EXPECT_EQ(value_error(" \t\r\n{\"a\":[true,false,null,-1,0,1.5e-3,\"x\"]} \n\r\t"), "<ok>");
  // A vertical tab or form feed is not whitespace.
  EXPECT_EQ(value_error("\v1"), "expected value at line 1 column 1");
  // The number ends at the form feed, so the value itself is good and finish reports the fault.
  EXPECT_EQ(value_error("1\f"), "trailing characters at line 1 column 2");
}

// std::get throws when the variant holds another type, so each line checks the kind along with the
// value. An integer that fits neither 64-bit type becomes a double: 18446744073709551615 stays
// unsigned, and one more is read as 2^64.
TEST(RecordsReader, NumbersTakeTheirKind) {
  EXPECT_EQ(std::get<std::uint64_t>(value_of("18446744073709551615").value), 18446744073709551615ull);
  EXPECT_EQ(std::get<double>(value_of("18446744073709551616").value), 18446744073709551616.0);
  EXPECT_EQ(std::get<std::int64_t>(value_of("-9223372036854775808").value), INT64_MIN);
  // Both sides round to -2^63, the value of the line before, so only the double kind tells the two
  // apart.
  EXPECT_EQ(std::get<double>(value_of("-9223372036854775809").value), -9223372036854775809.0);
  // Minus zero loses its sign and takes the unsigned kind.
  EXPECT_EQ(std::get<std::uint64_t>(value_of("-0").value), 0u);
  EXPECT_EQ(std::get<double>(value_of("1.0").value), 1.0);
  EXPECT_EQ(std::get<double>(value_of("1E2").value), 100.0);
  // Underflow rounds to zero, while overflow, as in 1e400, is an error.
  EXPECT_EQ(std::get<double>(value_of("1e-400").value), 0.0);
  EXPECT_EQ(std::get<double>(value_of("4.9406564584124654e-324").value), 4.9406564584124654e-324);
  EXPECT_EQ(std::get<double>(value_of("0.1").value), 0.1);
}

// A surrogate pair is joined before encoding: D83D gives 3D * 400 = F400, DE00 adds 200, and the
// offset 10000 makes 1F600, all in hex.
TEST(RecordsReader, StringEscapesAndSurrogatePairs) {
  EXPECT_EQ(std::get<std::string>(value_of(R"("\"\\\/\b\f\n\r\t")").value), "\"\\/\b\f\n\r\t");
  // The literal is split before the A because a hex escape takes as many hex digits as follow, and
  // A is one.
  EXPECT_EQ(std::get<std::string>(value_of(R"("\u00e9\u0041")").value), "\xC3\xA9" "A");
  // The pair D83D DE00 is one character, U+1F600, four bytes of UTF-8.
  EXPECT_EQ(std::get<std::string>(value_of(R"("\uD83D\uDE00")").value), "\xF0\x9F\x98\x80");
  EXPECT_EQ(std::get<std::string>(value_of("\"\xF0\x9F\x98\x80 \xC3\xA9\"").value), "\xF0\x9F\x98\x80 \xC3\xA9");
}

// With no inner text the innermost array is empty, so nested(2) is [[]] and the depth equals the
// count.
std::string nested(int arrays, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(arrays), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(arrays), ']');
}

TEST(RecordsReader, NestingStopsAtLevel127) {
  // The top-level object is level 1; 126 arrays inside one member reach 127.
  EXPECT_EQ(tagged_error("{\"t\":\"one\",\"x\":" + nested(126) + "}"), "<ok>");
  // The text before the arrays is 15 bytes long, so the bracket that would open level 128 is at
  // column 15 + 127 = 142.
  EXPECT_EQ(tagged_error("{\"t\":\"one\",\"x\":" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 142");
  EXPECT_EQ(value_error(nested(127)), "<ok>");
  EXPECT_EQ(value_error(nested(128)).substr(0, 24), "recursion limit exceeded");
}

TEST(RecordsReader, SkippingIsFlatAndUnbounded) {
  // A value skipped by a plain record is checked but not depth-limited, and
  // deep hostile nesting must not recurse.
  const std::string deep = nested(200000, "1");
  TextReader ok(deep);
  EXPECT_TRUE(ok.skip_value().has_value());
  EXPECT_TRUE(ok.finish().has_value());

  const std::string open(1000000, '[');
  TextReader eof(open);
  auto r = eof.skip_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "EOF while parsing a value at line 1 column 1000000");

  // The fault is at the closing brace, the ninth byte of the inner object, hence 1000 + 9.
  const std::string bad = nested(1000, "{\"a\":tru}");
  TextReader br(bad);
  EXPECT_EQ(br.skip_value().error(), "expected ident at line 1 column 1009");

  TextReader mixed(R"({"a":[{},[],{"b":[1,"x",{"c":null}]}],"d":{}} )");
  EXPECT_TRUE(mixed.skip_value().has_value());
  EXPECT_TRUE(mixed.finish().has_value());
  // Skipped text still has to obey the grammar: commas, colons, string keys and escapes are
  // checked.
  for (std::string_view bad_text : {"[1,]", "{\"a\":1,}", "{\"a\"}", "[1 2]", "{1:2}", "[\"\\x\"]"}) {
    TextReader b(bad_text);
    EXPECT_FALSE(b.skip_value().has_value()) << bad_text;
  }
}

TEST(RecordsReader, TaggedMessageTagAnywhereOnce) {
  // The tag comes last, so the earlier members must be kept until it is known. The tag itself is
  // not among the members, which leaves a and b in text order.
  auto last = read_tagged_message(R"({"a":1,"b":[2],"t":"two"})", kShape);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->variant, 1u);
  ASSERT_EQ(last->members.size(), 2u);
  EXPECT_EQ(last->members[1].first, "b");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An unknown tag is reported at its closing quote, a missing one at the closing brace. In the
  // array form the first element is the tag, so [] lacks `t` and [1] has one of the wrong type.
  const Case cases[] = {
      {R"({"t":"one","t":"one"})", "duplicate field `t` at line 1 column 15"},
      {R"({"T":"one"})", "missing field `t` at line 1 column 11"},
      {R"({"t":"One"})", "unknown variant `One`, expected one of `one`, `two`, `three` at line 1 column 10"},
      {R"({"t":4})", "invalid type: integer `4`, expected variant identifier at line 1 column 6"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"("one")", "invalid type: string \"one\", expected internally tagged enum Demo at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Demo at line 1 column 1"},
      {R"({"t":"one","x":tru})", "expected ident at line 1 column 19"},
      {R"({"t":"one"} x)", "trailing characters at line 1 column 13"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(["nope"])", "unknown variant `nope`, expected one of `one`, `two`, `three` at line 1 column 7"},
      {R"(["one",])", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_error(c.text), c.error) << c.text;
  EXPECT_EQ(tagged_error("{\"t\":\"one\"}\n \r\n"), "<ok>");
}

TEST(RecordsReader, VariantFieldsFromMembersAndArrays) {
  constexpr std::array<FieldSpec, 3> fields{{
      {"a", Presence::required},
      {"b", Presence::optional},
      {"c", Presence::defaulted},
  }};
  const RecordShape shape{"Demo::Two", fields, true};
  // Gives the fields in the order the callback saw them, or the first error. Errors from
  // read_tagged_message carry a position, those from read_variant_fields do not.
  auto read = [&](std::string_view text) -> std::string {
    auto m = read_tagged_message(text, kShape);
    if (!m) return m.error();
    std::string seen;
    auto r = read_variant_fields(*m, shape, [&](std::size_t i, const BufferedValue& v) -> std::expected<void, std::string> {
      auto s = read_str_field(v);
      if (!s) return std::unexpected(s.error());
      seen += std::string(fields[i].key) + "=" + *s + ";";
      return {};
    });
    return r ? seen : r.error();
  };
  // The callback follows the order of the members in the text, not of the specs, and the unknown
  // zz never reaches it.
  EXPECT_EQ(read(R"({"c":"3","t":"two","a":"1","zz":[1]})"), "c=3;a=1;");
  EXPECT_EQ(read(R"({"t":"two","c":"3"})"), "missing field `a`");
  EXPECT_EQ(read(R"({"t":"two","a":"1","a":"2"})"), "duplicate field `a`");
  EXPECT_EQ(read(R"({"t":"two","a":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"(["two","1","2","3"])"), "a=1;b=2;c=3;");
  EXPECT_EQ(read(R"(["two","1"])"), "a=1;");
  // Lengths do not count the tag. Too few elements names the variant, too many gives only the
  // expected count.
  EXPECT_EQ(read(R"(["two"])"), "invalid length 0, expected struct variant Demo::Two with 3 elements");
  EXPECT_EQ(read(R"(["two","1","2","3","4"])"), "invalid length 4, expected 3 elements in sequence");

  // With the fourth flag set, an array must hold all three elements, so the text that gave "a=1;"
  // above is refused although b and c may be absent elsewhere.
  const RecordShape strict{"Demo::Two", fields, true, true};
  auto m = read_tagged_message(R"(["two","1"])", kShape);
  ASSERT_TRUE(m.has_value());
  auto r = read_variant_fields(*m, strict, [](std::size_t, const BufferedValue&) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(r.error(), "invalid length 1, expected struct variant Demo::Two with 3 elements");

  const RecordShape unit{"Demo::One", {}, true};
  auto u = read_tagged_message(R"(["one",1])", kShape);
  ASSERT_TRUE(u.has_value());
  auto ur = read_variant_fields(*u, unit, [](std::size_t, const BufferedValue&) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(ur.error(), "invalid length 1, expected 0 elements in sequence");
}

}  // namespace
}  // namespace tqv_core::records
