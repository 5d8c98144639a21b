// Viewer control messages as the host reads them.
#include <string>

#include <gtest/gtest.h>

#include "records/viewer_msg.hpp"

namespace tqv_core::records {
namespace {

// Reads viewer control messages with ViewerMsg::from_str and checks the variant, its fields and
// defaults, or the exact error text. The object form is covered first, then refusals, then the
// array form, where position decides which field an element fills. read_as fails the test when the
// text is refused or holds another variant, then returns a default T so that the remaining checks
// still run. It records rather than throws, and calls that drop its result rely on this.
template <typename T>
T read_as(std::string_view text) {
  auto m = ViewerMsg::from_str(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error());
  if (!m || !std::holds_alternative<T>(m->body)) {
    ADD_FAILURE() << text << " read as another variant";
    return T{};
  }
  return std::get<T>(m->body);
}

// Errors from the reading stage end with a line and column, errors from matching the fields do
// not, so the expected text also shows which stage refused the message.
std::string error_of(std::string_view text) {
  auto m = ViewerMsg::from_str(text);
  return m ? std::string("<ok>") : m.error();
}

TEST(RecordsViewerMsg, VariantsAndDefaults) {
  // The coordinates are doubles, yet a whole number such as 0 is accepted for them. The reverse
  // does not hold: 1.0 is refused where an integer is expected.
  const auto mm = read_as<ViewerMsg::Mm>(R"({"t":"mm","x":0,"y":1})");
  EXPECT_EQ(mm.x, 0.0);
  EXPECT_EQ(mm.y, 1.0);
  EXPECT_EQ(read_as<ViewerMsg::Mm>(R"({"t":"mm","x":0.5,"y":-1e-3})").y, -0.001);
  EXPECT_EQ(read_as<ViewerMsg::Mb>(R"({"t":"mb","b":3,"d":false})").b, 3);

  const auto hello = read_as<ViewerMsg::Hello>(R"({"t":"hello"})");
  EXPECT_FALSE(hello.password.has_value());
  EXPECT_FALSE(hello.pake);
  EXPECT_EQ(hello.name, "");
  EXPECT_EQ(read_as<ViewerMsg::Hello>(R"({"t":"hello","password":"x","pake":true,"name":"Ola"})").password, "x");

  const auto wh = read_as<ViewerMsg::Wh>(R"({"t":"wh","dy":120})");
  EXPECT_EQ(wh.dx, 0.0);
  EXPECT_EQ(wh.dy, 120.0);

  EXPECT_TRUE(read_as<ViewerMsg::Kd>(R"({"t":"kd","code":"KeyA"})").mods.empty());
  EXPECT_EQ(read_as<ViewerMsg::Ku>(R"({"t":"ku","code":"KeyA","mods":["Shift","Control"]})").mods,
            (std::vector<std::string>{"Shift", "Control"}));

  // Unknown members are ignored even when the variant has no fields of its own, whether they come
  // before or after the tag.
  read_as<ViewerMsg::Cad>(R"({"t":"cad","x":1})");
  read_as<ViewerMsg::Displays>(R"({"t":"displays","junk":[1,2]})");
  read_as<ViewerMsg::Diag>(R"({"junk":{"a":[]},"t":"diag"})");

  const auto q = read_as<ViewerMsg::Quality>(R"({"t":"quality"})");
  EXPECT_FALSE(q.mode || q.max_fps || q.max_bitrate || q.scale);
  // A mode may be a plain string or an object with a single key naming it and null as its value.
  // An empty object is refused.
  EXPECT_EQ(read_as<ViewerMsg::Quality>(R"({"t":"quality","mode":{"best":null}})").mode, QualityMode::Best);
  EXPECT_EQ(read_as<ViewerMsg::Quality>(R"({"t":"quality","mode":"balanced"})").mode, QualityMode::Balanced);
  const auto ql = read_as<ViewerMsg::Quality>(R"({"t":"quality","max_bitrate":20000000,"max_fps":60,"scale":0.1})");
  EXPECT_EQ(ql.max_bitrate, 20000000u);
  EXPECT_EQ(ql.max_fps, 60u);
  EXPECT_EQ(ql.scale, 0.1);
  EXPECT_EQ(read_as<ViewerMsg::Quality>(R"({"t":"quality","scale":1})").scale, 1.0);

  const auto none = read_as<ViewerMsg::SelectDisplay>(R"({"t":"select_display"})");
  EXPECT_FALSE(none.id.has_value());
  EXPECT_FALSE(none.all);
  // id and all may come together. Both are kept as sent, and reading does not choose between them.
  const auto both = read_as<ViewerMsg::SelectDisplay>(R"({"t":"select_display","id":1,"all":true})");
  EXPECT_EQ(both.id, 1u);
  EXPECT_TRUE(both.all);

  const auto rr = read_as<ViewerMsg::ResizeRequest>(R"({"t":"resize_request"})");
  EXPECT_EQ(rr.w, 0u);
  EXPECT_EQ(rr.h, 0u);
  EXPECT_FALSE(rr.restore);
  // hide has three states: null leaves it unset, which differs from false. An empty optional does
  // not compare equal to false, so the next line proves that the value was set.
  EXPECT_FALSE(read_as<ViewerMsg::Wallpaper>(R"({"t":"wallpaper","hide":null})").hide.has_value());
  EXPECT_EQ(read_as<ViewerMsg::Wallpaper>(R"({"t":"wallpaper","hide":false})").hide, false);

  // The two entries leave out different members: the first gets dir false, the second size 0. Only
  // i and path are given in both.
  const auto offer = read_as<ViewerMsg::FilesOffer>(
      R"({"t":"files_offer","id":7,"files":[{"i":0,"path":"a/b","size":3},{"i":1,"path":"a","dir":true}]})");
  EXPECT_EQ(offer.id, 7u);
  ASSERT_EQ(offer.files.size(), 2u);
  EXPECT_EQ(offer.files[0], (FileEntry{0, "a/b", 3, false}));
  EXPECT_EQ(offer.files[1], (FileEntry{1, "a", 0, true}));
  EXPECT_TRUE(read_as<ViewerMsg::FilesOffer>(R"({"t":"files_offer","id":1,"files":[]})").files.empty());
  // An entry may itself be an array inside an object message. Its order is i, path, size, dir, and
  // the last two may be left off.
  EXPECT_EQ(read_as<ViewerMsg::FilesOffer>(R"({"t":"files_offer","id":1,"files":[[2,"p"]]})").files[0],
            (FileEntry{2, "p", 0, false}));
  EXPECT_EQ(read_as<ViewerMsg::FilesCancel>(R"({"t":"files_cancel","id":7,"reason":"x"})").reason, "x");

  EXPECT_EQ(read_as<ViewerMsg::Chat>("{\"t\":\"chat\",\"text\":\"hi\"}\n").text, "hi");
  EXPECT_EQ(read_as<ViewerMsg::Pake>(R"({"confirm":"c","msg":"m","t":"pake"})").confirm, "c");
  EXPECT_EQ(read_as<ViewerMsg::Recording>(R"({"t":"recording","on":true})").on, true);
  // 4294967295 is the largest u32, so it must be read without loss; one more is refused, as the
  // files_offer case below shows.
  EXPECT_EQ(read_as<ViewerMsg::Screen>(R"({"t":"screen","id":4294967295})").id, 4294967295u);
  EXPECT_EQ(ViewerMsg::from_str(R"({"t":"files_get","id":3})")->tag(), "files_get");
  // A viewer that acknowledges file blobs says so; an older one says nothing.
  EXPECT_FALSE(read_as<ViewerMsg::FilesGet>(R"({"t":"files_get","id":3})").ack);
  EXPECT_TRUE(read_as<ViewerMsg::FilesGet>(R"({"t":"files_get","id":3,"ack":true})").ack);
  EXPECT_EQ(read_as<ViewerMsg::FilesGet>(R"({"t":"files_get","id":3,"ack":true})").id, 3u);
}

TEST(RecordsViewerMsg, RefusedMessages) {
  // Kept once because two cases need it. Case owns its strings here, since those rows join text at
  // run time and a view of the result would dangle.
  const std::string tags =
      "one of `hello`, `pake`, `mm`, `mb`, `wh`, `kd`, `ku`, `clip`, `chat`, `screen`, `cad`, `diag`, "
      "`files_offer`, `files_get`, `files_cancel`, `recording`, `resize_request`, `displays`, `select_display`, "
      "`wallpaper`, `quality`";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"t":"mb","b":1.0,"d":true})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"t":"mb","b":256,"d":true})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"hello","pake":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"kd","mods":["Shift"]})", "missing field `code`"},
      {R"({"t":"quality","mode":"fast"})",
       "unknown variant `fast`, expected one of `auto`, `best`, `balanced`, `speed`"},
      {R"({"t":"quality","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"t":"quality","max_fps":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"t":"files_offer","id":7,"files":[{"i":0}]})", "missing field `path`"},
      {R"({"t":"files_offer","id":7,"files":[[0]]})", "invalid length 1, expected struct FileEntry with 4 elements"},
      {R"({"t":"files_offer","id":7,"files":[{"i":0,"path":"a","size":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"t":"files_offer","id":7,"files":[5]})", "invalid type: integer `5`, expected struct FileEntry"},
      {R"({"t":"files_offer","id":7,"files":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"files_offer","id":4294967296,"files":[]})", "invalid value: integer `4294967296`, expected u32"},
      {"{\"t\":\"chat\",\"text\":\"hi\"} x", "trailing characters at line 1 column 26"},
      {R"({"t":"clip"})", "missing field `text`"},
      {R"({"t":"clip","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"t":"Hello"})", "unknown variant `Hello`, expected " + tags + " at line 1 column 12"},
      {R"({"t":"MM"})", "unknown variant `MM`, expected " + tags + " at line 1 column 9"},
      {R"([1,2])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum ViewerMsg at line 1 column 4"},
      {R"(["pake","m"])", "invalid length 1, expected struct variant ViewerMsg::Pake with 2 elements"},
      {R"(["clip"])", "invalid length 0, expected struct variant ViewerMsg::Clip with 1 element"},
      {R"(["cad",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["files_cancel",1,null,3])", "invalid length 3, expected 2 elements in sequence"},
      {"{\"t\":\"clip\",\"text\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RecordsViewerMsg, ArrayFormLeavesNoneAndDefaults) {
  const auto hello = read_as<ViewerMsg::Hello>(R"(["hello"])");
  EXPECT_FALSE(hello.pake);
  // The elements fill mode and max_fps in turn; max_bitrate lies past the end and stays unset.
  const auto q = read_as<ViewerMsg::Quality>(R"(["quality","speed",30])");
  EXPECT_EQ(q.mode, QualityMode::Speed);
  EXPECT_EQ(q.max_fps, 30u);
  EXPECT_FALSE(q.max_bitrate.has_value());
  EXPECT_EQ(read_as<ViewerMsg::Mb>(R"(["mb",2,true])").b, 2);
  EXPECT_EQ(read_as<ViewerMsg::FilesCancel>(R"(["files_cancel",9])").id, 9u);
  // The null holds the place of id, so that true reaches all.
  EXPECT_TRUE(read_as<ViewerMsg::SelectDisplay>(R"(["select_display",null,true])").all);
}

}  // namespace
}  // namespace tqv_core::records
