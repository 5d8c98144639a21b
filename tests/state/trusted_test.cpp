/*
 * Exercises the JSON form of the trusted list: the indented text written, the shapes the reader
 * takes, and how the message starts for those it refuses. The tables share one permission object,
 * and err() reduces a parse to its message. The golden text fixes spacing and key order exactly,
 * so a change to either in the writer shows up here.
 */
#include <gtest/gtest.h>

#include "state/trusted.hpp"

namespace {

using tqv_core::records::Perm;
using namespace tqv_core::state;

// Names four of the eight permissions. Records built from it therefore rely on absent ones being
// read as false.
constexpr std::string_view kPermObj =
    R"({"input":true,"clipboard":true,"files":false,"audio":false})";

// Success becomes "<ok>", which no expected prefix matches, so a text accepted by mistake fails
// its row with a readable message and error() is never called on a value.
std::string err(std::string_view text) {
  auto r = trusted_list_from_str(text);
  return r ? std::string("<ok>") : r.error();
}

TEST(Trusted, GoldenPrettyFile) {
  // The two records show that the optional fields are written differently: a missing alias becomes
  // null, while a missing pub_key is left out, so the second record ends at `since` with no comma
  // after it.
  Trusted a{"111 222 333", "Biuro \"Kasia\"", std::nullopt, Perm{true, true, false, false, false, false, false, false},
            1700000000, std::string("pk-a")};
  Trusted b{"444", "Dom\\PC", std::string("mama"), Perm{true, false, true, true, false, true, true, true}, 0,
            std::nullopt};
  const std::string want =
      "[\n"
      "  {\n"
      "    \"from_id\": \"111 222 333\",\n"
      "    \"name\": \"Biuro \\\"Kasia\\\"\",\n"
      "    \"alias\": null,\n"
      "    \"perm\": {\n"
      "      \"input\": true,\n"
      "      \"clipboard\": true,\n"
      "      \"files\": false,\n"
      "      \"files_from_host\": false,\n"
      "      \"audio\": false,\n"
      "      \"restart\": false,\n"
      "      \"diag\": false,\n"
      "      \"recording\": false\n"
      "    },\n"
      "    \"since\": 1700000000,\n"
      "    \"pub_key\": \"pk-a\"\n"
      "  },\n"
      "  {\n"
      "    \"from_id\": \"444\",\n"
      "    \"name\": \"Dom\\\\PC\",\n"
      "    \"alias\": \"mama\",\n"
      "    \"perm\": {\n"
      "      \"input\": true,\n"
      "      \"clipboard\": false,\n"
      "      \"files\": true,\n"
      "      \"files_from_host\": true,\n"
      "      \"audio\": false,\n"
      "      \"restart\": true,\n"
      "      \"diag\": true,\n"
      "      \"recording\": true\n"
      "    },\n"
      "    \"since\": 0\n"
      "  }\n"
      "]";
  EXPECT_EQ(trusted_list_to_json({a, b}), want);
  auto back = trusted_list_from_str(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<Trusted>{a, b}));
  // An empty list stays on one line, with no break between the brackets.
  EXPECT_EQ(trusted_list_to_json({}), "[]");
}

TEST(Trusted, ReadTable) {
  struct Case {
    std::string text;
    size_t count;
  };
  const std::string p(kPermObj);
  // A record may also be an array in field order, where the sixth value, pub_key, may be left out.
  // The last row holds 2^64 - 1, the largest number `since` can take.
  const Case ok[] = {
      {"[]", 0},
      {"[ \t\r\n ]", 0},
      {" \n[]\n ", 0},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":7}]", 1},
      // Keys in any order, unknown keys of any well-formed value skipped.
      {"[{\"since\":7,\"x\":{\"deep\":[1,{\"y\":null}]},\"perm\":" + p + ",\"name\":\"b\",\"from_id\":\"a\"}]", 1},
      {"[[\"a\",\"b\",null," + p + ",7]]", 1},
      {"[[\"a\",\"b\",\"al\"," + p + ",7,\"pk\"]]", 1},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":18446744073709551615}]", 1},
  };
  for (const auto& c : ok) {
    auto r = trusted_list_from_str(c.text);
    // ASSERT and not EXPECT, because it leaves the test on failure and the next check needs a
    // value in `r`.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->size(), c.count);
  }
}

TEST(Trusted, OptionalFieldsAndWritingBack) {
  const std::string p(kPermObj);
  // Both optional fields are given as null, which must read the same as leaving them out.
  auto r = trusted_list_from_str("[{\"from_id\":\"a\",\"name\":\"b\",\"alias\":null,\"perm\":" + p +
                                 ",\"since\":5,\"pub_key\":null}]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].alias, std::nullopt);
  EXPECT_EQ((*r)[0].pub_key, std::nullopt);
  const auto text = trusted_list_to_json({(*r)[0]});
  EXPECT_NE(text.find("\"alias\": null"), std::string::npos);
  // The null that was read is not written back, so the text is not the same as the input even
  // though the record is.
  EXPECT_EQ(text.find("pub_key"), std::string::npos);
  // The closing brace must follow the number directly, which also shows that no comma is left
  // where pub_key would have stood.
  EXPECT_NE(text.find("    \"since\": 5\n  }\n]"), std::string::npos) << text;

  auto arr = trusted_list_from_str("[[\"a\",\"b\",null," + p + ",7]]");
  ASSERT_TRUE(arr);
  EXPECT_EQ((*arr)[0], (Trusted{"a", "b", std::nullopt, Perm{true, true}, 7, std::nullopt}));
}

TEST(Trusted, ErrorTable) {
  const std::string p(kPermObj);
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  // Some rows depend on the order of the checks. The two-value array reports length 3, not 2,
  // because the alias in third place is optional and perm is the first value really missed. A
  // repeated from_id is reported although other fields are missing too. For `since`, -1 is an
  // integer out of range, but 2^64 no longer fits an integer, is read as floating point and so
  // fails by type. A list cut off after a record and one cut off after its comma give different
  // messages.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected struct Trusted"},
      {"[{\"name\":\"b\",\"perm\":" + p + "}]", "missing field `from_id`"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + "}]", "missing field `since`"},
      {"[{\"from_id\":\"a\",\"from_id\":\"b\"}]", "duplicate field `from_id`"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1,\"pub_key\":\"x\",\"pub_key\":\"y\"}]",
       "duplicate field `pub_key`"},
      {"[{\"from_id\":null,\"name\":\"b\",\"perm\":" + p + ",\"since\":1}]", "invalid type: null, expected a string"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":-1}]",
       "invalid value: integer `-1`, expected u64"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1.5}]",
       "invalid type: floating point `1.5`, expected u64"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":18446744073709551616}]",
       "invalid type: floating point"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":true,\"since\":1}]",
       "invalid type: boolean `true`, expected struct Perm"},
      {"[[\"a\",\"b\"]]", "invalid length 3, expected struct Trusted with 6 elements"},
      {"[[\"a\",\"b\",null," + p + ",7,null,1]]", "trailing characters"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1,\"x\":[1,}]", "expected value"},
      {"[] x", "trailing characters"},
      {"[]]", "trailing characters"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1},]", "trailing comma"},
      {"[", "EOF while parsing a list"},
      {"[ ", "EOF while parsing a list"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1}", "EOF while parsing a list"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1},", "EOF while parsing a value"},
      {"[{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1} 1", "expected `,` or `]`"},
  };
  for (const auto& c : cases) {
    const auto e = err(c.text);
    EXPECT_TRUE(e.starts_with(c.want_prefix)) << c.text << "\n  got: " << e;
    // The empty text is the one row whose message is not checked for a position.
    if (c.text.size() > 0) {
      EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    }
  }
}

TEST(Trusted, OneBadRecordFailsTheWholeList) {
  const std::string p(kPermObj);
  const std::string good = "{\"from_id\":\"a\",\"name\":\"b\",\"perm\":" + p + ",\"since\":1}";
  // The third record lacks name, perm and since. The two good ones before it are not returned as a
  // partial list, so a caller cannot mistake a shortened list for the whole.
  EXPECT_FALSE(trusted_list_from_str("[" + good + "," + good + ",{\"from_id\":\"c\"}]"));
}

}  // namespace
