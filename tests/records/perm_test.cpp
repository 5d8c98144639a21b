// The permission set: its reader (straight from text, so every error has a
// position), its compact, pretty, value and debug forms.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/perm.hpp"

namespace tqv_core::records {
namespace {

// Both outcomes become one text, so a single table can hold them. The debug form names all eight
// members, so a default that is wrong shows up as well.
std::string read(std::string_view text) {
  auto p = Perm::from_str(text);
  return p ? perm_debug(*p) : p.error();
}

TEST(RecordsPerm, Reading) {
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  // input, clipboard, files and audio are required; the other four default to false. In the array
  // form files_from_host is the fourth place and may be missing, so [true,true,true] fails only at
  // audio, the fifth, and reports length 4. A missing field is reported at the closing brace, and
  // a repeated key at the colon after it, column 22, before its value is read.
  const Case cases[] = {
      {R"({"input":true,"clipboard":false,"files":false,"audio":false})",
       "Perm { input: true, clipboard: false, files: false, files_from_host: false, audio: false, restart: false, "
       "diag: false, recording: false }"},
      {R"({"recording":true,"screen":{"deep":[[[]]]},"audio":true,"files":true,"clipboard":true,"input":false})",
       "Perm { input: false, clipboard: true, files: true, files_from_host: false, audio: true, restart: false, "
       "diag: false, recording: true }"},
      {R"({"clipboard":true,"files":true,"audio":true})", "missing field `input` at line 1 column 44"},
      {R"({"input":true,"clipboard":true,"files":true})", "missing field `audio` at line 1 column 44"},
      {R"({"input":true,"input":false,"clipboard":true,"files":true,"audio":true})",
       "duplicate field `input` at line 1 column 22"},
      {R"({"input":1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"input":null})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"input":true,"clipboard":true,"files":true,"audio":true,"diag":null})",
       "invalid type: null, expected a boolean at line 1 column 68"},
      {"true", "invalid type: boolean `true`, expected struct Perm at line 1 column 4"},
      {"[true,true,true]", "invalid length 4, expected struct Perm with 8 elements at line 1 column 16"},
      {"[true,true]", "invalid length 2, expected struct Perm with 8 elements at line 1 column 11"},
      {"[]", "invalid length 0, expected struct Perm with 8 elements at line 1 column 2"},
      {"[true,true,true,false,false]",
       "Perm { input: true, clipboard: true, files: true, files_from_host: false, audio: false, restart: false, "
       "diag: false, recording: false }"},
      {"[true,true,true,true,true,true,true,true]",
       "Perm { input: true, clipboard: true, files: true, files_from_host: true, audio: true, restart: true, "
       "diag: true, recording: true }"},
      {"[true,true,true,true,true,true,true,true,true]", "trailing characters at line 1 column 42"},
      {"[true,true,true,true,]", "trailing comma at line 1 column 22"},
      {R"({"input":true,"clipboard":true,"files":true,"audio":true} x)", "trailing characters at line 1 column 59"},
      {"{\n  \"input\": true,\n  \"clipboard\": 5\n}", "invalid type: integer `5`, expected a boolean at line 3 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.result) << c.text;
}

TEST(RecordsPerm, SkippedMembersMayNestDeeperThanTheLimit) {
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  // The six characters "Perm {" are enough to show success; an error text would start differently.
  EXPECT_EQ(read(R"({"input":true,"clipboard":true,"files":true,"audio":true,"x":)" + deep + "}").substr(0, 6), "Perm {");
  const std::string hostile = R"({"x":)" + std::string(1000000, '[');
  // Five characters stand before the brackets, so the text ends at column 1000005, where a value
  // was still due. Skipping has to get that far without giving up on depth.
  EXPECT_EQ(read(hostile), "EOF while parsing a value at line 1 column 1000005");
}

TEST(RecordsPerm, Writing) {
  const Perm all{true, true, true, true, true, true, true, true};
  // Only two members are named; the other six keep their default of false.
  const Perm some{.input = true, .clipboard = true};

  std::string out;
  ObjectWriter w(out);
  write_perm_field(w, "perm", Perm{.input = true, .clipboard = true});
  w.finish();
  EXPECT_EQ(out,
            R"({"perm":{"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false,)"
            R"("restart":false,"diag":false,"recording":false}})");

  // to_value gives a JsonValue, so its keys are sorted, while the field writer above keeps the
  // record's own order. The two texts are not interchangeable byte for byte.
  EXPECT_EQ(to_compact_text(all.to_value()),
            R"({"audio":true,"clipboard":true,"diag":true,"files":true,"files_from_host":true,"input":true,)"
            R"("recording":true,"restart":true})");

  // Inside a record at level 2 of a pretty file.
  out.clear();
  // At level 1 the members are indented by four spaces and the closing brace by two; the
  // permission members inside go to six.
  PrettyObjectWriter rec(out, 1);
  // key returns the output text to append to, so the caller writes the value as finished JSON,
  // quotes included.
  rec.key("from_id") += "\"d1\"";
  write_perm_field_pretty(rec, "perm", some);
  rec.finish();
  EXPECT_EQ(out,
            "{\n    \"from_id\": \"d1\",\n    \"perm\": {\n      \"input\": true,\n      \"clipboard\": true,\n"
            "      \"files\": false,\n      \"files_from_host\": false,\n      \"audio\": false,\n"
            "      \"restart\": false,\n      \"diag\": false,\n      \"recording\": false\n    }\n  }");

  // Formatting through fmt gives the same text as perm_debug, so log lines and the table above
  // agree.
  EXPECT_EQ(fmt::format("Authorize({})", some),
            "Authorize(Perm { input: true, clipboard: true, files: false, files_from_host: false, audio: false, "
            "restart: false, diag: false, recording: false })");

  // What the writer makes, the reader takes back.
  out.clear();
  ObjectWriter back(out);
  write_perm_field(back, "p", all);
  back.finish();
  // Cuts the five characters {"p": from the front and the closing brace from the end, six in all,
  // which leaves just the permission object.
  EXPECT_EQ(*Perm::from_str(out.substr(5, out.size() - 6)), all);
}

}  // namespace
}  // namespace tqv_core::records
