// Signalling messages: SignalIn read from server frames (with the nested
// invitation and relay credentials), SignalOut written to the server.
#include <string>

#include <gtest/gtest.h>

#include "golden.hpp"
#include "records/signal_msg.hpp"

namespace tqv_core::records {
namespace {

// Reads signalling frames with SignalIn::from_str and checks the variant chosen, its fields and
// defaults, or the exact error, then compares the texts SignalOut::serialize writes. Invite and
// TurnInfo are tested by wrapping their JSON in an incoming or registered frame, so they take the
// same path as in a real message. read_as is a check in itself: it records a failure when the
// frame is refused or holds another variant, then returns a default T so that the test can go on.
// A refused frame therefore records two failures, the first of them with the error text.
template <typename T>
T read_as(std::string_view text) {
  auto m = SignalIn::from_str(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error());
  if (!m || !std::holds_alternative<T>(m->body)) {
    ADD_FAILURE() << text << " read as another variant";
    return T{};
  }
  return std::get<T>(m->body);
}

// Faults found while the text is read end with a line and column; faults found while fields are
// matched to the variant have none. The expected texts below depend on that split.
std::string error_of(std::string_view text) {
  auto m = SignalIn::from_str(text);
  return m ? std::string("<ok>") : m.error();
}

TEST(RecordsSignalIn, VariantsReadWithDefaults) {
  // Only session is required here. Absent plain strings become empty and absent flags false, while
  // optional fields stay unset.
  const auto inc = read_as<SignalIn::Incoming>(R"({"t":"incoming","session":"s1"})");
  EXPECT_EQ(inc.session, "s1");
  EXPECT_EQ(inc.from, "");
  EXPECT_EQ(inc.from_id, "");
  EXPECT_EQ(inc.from_name, "");
  EXPECT_FALSE(inc.alias_changed_recently || inc.id_restored || inc.same_account);
  EXPECT_FALSE(inc.from_alias || inc.account || inc.message || inc.from_pub || inc.from_pub_changed_at ||
               inc.via_invite);

  // A field stands before the tag, and the unknown junk member is ignored. The timestamp is the
  // largest u64, which would lose digits if it passed through a double.
  const auto full = read_as<SignalIn::Incoming>(
      R"({"from_pub_changed_at":18446744073709551615,"t":"incoming","session":"s2","from":"f","from_id":"123",)"
      R"("from_name":"Ala","from_alias":"ala","alias_changed_recently":true,"id_restored":true,"same_account":true,)"
      R"("account":"a@b","message":"hej","from_pub":"AAAA","via_invite":{"invite_id":"i1","note":"n"},"junk":[{}]})");
  EXPECT_EQ(full.from_pub_changed_at, 18446744073709551615ull);
  EXPECT_EQ(full.from_alias, "ala");
  EXPECT_TRUE(full.alias_changed_recently && full.id_restored && full.same_account);
  EXPECT_EQ(full.account, "a@b");
  ASSERT_TRUE(full.via_invite.has_value());
  EXPECT_EQ(full.via_invite->invite_id, "i1");
  // The invitation left this flag out, and unlike the other flags it defaults to true.
  EXPECT_TRUE(full.via_invite->require_accept);

  // null counts as absent for an optional field. A defaulted one such as from_id may be left out
  // but refuses null.
  EXPECT_TRUE(read_as<SignalIn::Incoming>(R"({"t":"incoming","session":"s1","from_alias":null})").from_alias ==
              std::nullopt);

  const auto reg = read_as<SignalIn::Registered>(
      R"({"t":"registered","id":"d1","alias":"a","turn":{"urls":["turn:x"],"username":"u","credential":"c","ttl":60}})");
  EXPECT_EQ(reg.id, "d1");
  EXPECT_EQ(reg.alias, "a");
  ASSERT_TRUE(reg.turn.has_value());
  EXPECT_EQ(reg.turn->urls, std::vector<std::string>{"turn:x"});
  EXPECT_EQ(reg.turn->credential, "c");
  EXPECT_EQ(reg.turn->ttl, 60u);
  EXPECT_FALSE(read_as<SignalIn::Registered>(R"({"t":"registered","id":"d1","turn":null})").turn.has_value());

  const auto sig = read_as<SignalIn::Signal>(R"({"t":"signal","session":"s1","data":{"sdp": {"type": "offer", "sdp": "v=0"}, "a": 1}})");
  // data is kept as a JSON value, not as text: the spaces are gone and the keys come out sorted,
  // at the inner level too.
  EXPECT_EQ(to_compact_text(sig.data), R"({"a":1,"sdp":{"sdp":"v=0","type":"offer"}})");
  // data must be present, but null is a legal value for it; leaving the member out is an error.
  EXPECT_TRUE(read_as<SignalIn::Signal>(R"({"t":"signal","session":"s1","data":null})").data.is_null());

  const auto bye = read_as<SignalIn::Bye>(R"({"session":"s1","reason":"r","t":"bye"})");
  EXPECT_EQ(bye.session, "s1");
  EXPECT_EQ(bye.reason, "r");
  EXPECT_EQ(read_as<SignalIn::Bye>(R"({"t":"bye","session":"s1"})").reason, "");

  const auto err = read_as<SignalIn::Error>(R"({"t":"error"})");
  EXPECT_EQ(err.code, "");
  EXPECT_EQ(err.msg, "");
  EXPECT_EQ(read_as<SignalIn::UpdateAvailable>(R"({"t":"update_available"})").version, "");
  EXPECT_EQ(read_as<SignalIn::UpdateAvailable>(R"({"t":"update_available","version":"1.2.3"})").version, "1.2.3");
  // The result is dropped on purpose, since read_as already fails the test on a wrong variant.
  // These variants ignore extra members of whatever shape.
  read_as<SignalIn::Ping>(R"({"t":"ping","extra":[1,2,{"x":null}]})");
  read_as<SignalIn::Pong>(R"({"t":"pong","other":{"nested":[1,2]}})");
}

TEST(RecordsSignalIn, RefusedFrames) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::string_view all_tags =
      "one of `registered`, `incoming`, `signal`, `bye`, `ping`, `pong`, `error`, `update_available`";
  // The closing quote of "PONG" is byte 11. The joined text needs a named string: Case holds
  // views, and a view of a temporary would dangle once the table is built.
  const std::string pong_err = "unknown variant `PONG`, expected " + std::string(all_tags) + " at line 1 column 11";
  // The number cases separate kind from range: -1 is an integer outside u64 and so an invalid
  // value, while 1.5 is an invalid type. A repeated `t` is caught while reading and has a
  // position; a repeated `session` is caught later and has none. In the array form the message
  // names the full field count, not the fewest elements accepted: Registered says 3, yet an id
  // alone is enough.
  const Case cases[] = {
      {R"({"t":"incoming"})", "missing field `session`"},
      {R"({"t":"registered"})", "missing field `id`"},
      {R"({"t":"signal","session":"s1"})", "missing field `data`"},
      {R"({"t":"incoming","session":"s1","from_id":null})", "invalid type: null, expected a string"},
      {R"({"t":"incoming","session":"s1","from_pub_changed_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"incoming","session":"s1","from_pub_changed_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"incoming","session":"s1","session":"s2"})", "duplicate field `session`"},
      {R"({"t":"bye","t":"bye","session":"s","reason":"r"})", "duplicate field `t` at line 1 column 15"},
      {R"({"T":"ping"})", "missing field `t` at line 1 column 12"},
      {R"({"t":4})", "invalid type: integer `4`, expected variant identifier at line 1 column 6"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum SignalIn at line 1 column 6"},
      {R"({"t":"ping","x":tru})", "expected ident at line 1 column 20"},
      {R"({"t":"ping"} {"t":"ping"})", "trailing characters at line 1 column 14"},
      {R"({"t":"registered","id":"d","turn":true})", "invalid type: boolean `true`, expected struct TurnInfo"},
      {R"({"t":"registered","id":"d","turn":{"urls":null}})", "invalid type: null, expected a sequence"},
      {R"({"t":"incoming","session":"s","via_invite":5})", "invalid type: integer `5`, expected struct Invite"},
      {R"(["registered"])", "invalid length 0, expected struct variant SignalIn::Registered with 3 elements"},
      {R"(["incoming"])", "invalid length 0, expected struct variant SignalIn::Incoming with 13 elements"},
      {R"(["signal","s"])", "invalid length 1, expected struct variant SignalIn::Signal with 2 elements"},
      {R"(["bye"])", "invalid length 0, expected struct variant SignalIn::Bye with 2 elements"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["bye","s1","closed","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["update_available","1","x"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  EXPECT_EQ(error_of(R"({"t":"PONG"})"), pong_err);
  // Tags are matched by exact case. The first 25 characters reach just past the quoted tag, so the
  // list of known tags is not repeated here.
  EXPECT_EQ(error_of(R"({"t":"Ping"})").substr(0, 25), "unknown variant `Ping`, e");
}

TEST(RecordsSignalIn, NestingLimitCountsFromTheMessage) {
  auto with_arrays = [](int n) {
    return R"({"t":"ping","x":)" + std::string(static_cast<std::size_t>(n), '[') +
           std::string(static_cast<std::size_t>(n), ']') + "}";
  };
  EXPECT_EQ(error_of(with_arrays(126)), "<ok>");
  // The text before the arrays is 16 bytes long, so the bracket that goes one level too deep is at
  // column 16 + 127 = 143.
  EXPECT_EQ(error_of(with_arrays(127)), "recursion limit exceeded at line 1 column 143");
  // The same depth inside data, which is kept as a value.
  const std::string data = R"({"t":"signal","session":"s","data":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The message object is level 1 and the 126 arrays bring data to level 127. Writing the value
  // back must give the same brackets, so no level was dropped.
  auto sig = SignalIn::from_str(data);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(to_compact_text(std::get<SignalIn::Signal>(sig->body).data), std::string(126, '[') + std::string(126, ']'));
}

TEST(RecordsSignalIn, ArrayForm) {
  const auto bye = read_as<SignalIn::Bye>(R"(["bye","s1","closed"])");
  EXPECT_EQ(bye.session, "s1");
  EXPECT_EQ(bye.reason, "closed");
  // Elements are matched by position: id, turn, alias. The null fills the place of turn so that
  // "a1" lands on alias.
  const auto reg = read_as<SignalIn::Registered>(R"(["registered","d1",null,"a1"])");
  EXPECT_EQ(reg.id, "d1");
  EXPECT_FALSE(reg.turn.has_value());
  EXPECT_EQ(reg.alias, "a1");
  // Optional and defaulted fields may be left off the end.
  EXPECT_FALSE(read_as<SignalIn::Registered>(R"(["registered","d1"])").alias.has_value());
  EXPECT_EQ(read_as<SignalIn::Incoming>(R"(["incoming","s1","f","id"])").from_id, "id");
  // Both fields of Error have defaults, so the tag alone is enough.
  const auto err = read_as<SignalIn::Error>(R"(["error"])");
  EXPECT_EQ(err.code, "");
  read_as<SignalIn::Pong>(R"(["pong"])");
}

TEST(RecordsInvite, ReadsWithDefaultsAndRefusesWrongTypes) {
  auto invite = [](std::string_view json) {
    return SignalIn::from_str(std::string(R"({"t":"incoming","session":"s","via_invite":)") + std::string(json) + "}");
  };
  // The return type is spelled out because a lambda cannot deduce one from return {}. The
  // invitation is copied out before the message that holds it goes away.
  auto of = [&](std::string_view json) -> Invite {
    auto m = invite(json);
    EXPECT_TRUE(m.has_value()) << json << ": " << (m ? "" : m.error());
    if (!m) return {};
    return *std::get<SignalIn::Incoming>(m->body).via_invite;
  };
  const Invite empty = of("{}");
  EXPECT_EQ(empty.invite_id, "");
  EXPECT_EQ(empty.created_at, 0u);
  EXPECT_EQ(empty.perm, InvitePerm{});
  EXPECT_FALSE(empty.session_limit_secs.has_value());
  EXPECT_FALSE(empty.pin_used);
  EXPECT_TRUE(empty.require_accept);
  EXPECT_EQ(empty.note, "");
  // An Invite has no required field, so an empty array is accepted and equals the empty object.
  EXPECT_EQ(of("[]"), empty);

  // A short array fills the fields from the front, so one true sets only the first permission,
  // while audio by name sets the fourth.
  EXPECT_EQ(of(R"({"perm":[true]})").perm, (InvitePerm{true, false, false, false}));
  EXPECT_EQ(of(R"({"perm":{"audio":true,"x":1}})").perm, (InvitePerm{false, false, false, true}));
  EXPECT_FALSE(of(R"({"session_limit_secs":null})").session_limit_secs.has_value());
  EXPECT_EQ(of(R"({"session_limit_secs":3600,"require_accept":false})").session_limit_secs, 3600u);
  EXPECT_EQ(of(R"({"created_at":18446744073709551615})").created_at, 18446744073709551615ull);
  // This fixes the array order of the fields: invite_id, created_at, perm, session_limit_secs,
  // pin_used, require_accept, note.
  EXPECT_EQ(of(R"(["i",5,[],7,true,false,"n"])"),
            (Invite{"i", 5, InvitePerm{}, 7, true, false, "n"}));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // 18446744073709551616 is one above the u64 range, so the reader has already made it a double
  // and the error speaks of a floating point number. A fault in a nested record comes back
  // unchanged, with nothing added about the outer message.
  const Case cases[] = {
      {R"({"perm":[true,true,true,true,true]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"perm":true})", "invalid type: boolean `true`, expected struct InvitePerm"},
      {R"({"require_accept":null})", "invalid type: null, expected a boolean"},
      {R"({"pin_used":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"note":null})", "invalid type: null, expected a string"},
      {R"({"created_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"created_at":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"invite_id":"a","invite_id":"b"})", "duplicate field `invite_id`"},
      {R"(["i",0,{},null,false,true,"n","extra"])", "invalid length 8, expected 7 elements in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct Invite"},
  };
  for (const auto& c : cases) {
    auto m = invite(c.json);
    EXPECT_EQ(m ? std::string("<ok>") : m.error(), c.error) << c.json;
  }
}

TEST(RecordsTurnInfo, ReadsWithDefaults) {
  auto turn = [](std::string_view json) {
    return SignalIn::from_str(std::string(R"({"t":"registered","id":"d","turn":)") + std::string(json) + "}");
  };
  auto t = turn("{}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*std::get<SignalIn::Registered>(t->body).turn, TurnInfo{});
  auto arr = turn(R"([["a","b"],"u"])");
  ASSERT_TRUE(arr.has_value());
  // Two elements fill urls and username; credential and ttl keep their defaults.
  EXPECT_EQ(*std::get<SignalIn::Registered>(arr->body).turn, (TurnInfo{{"a", "b"}, "u", "", 0}));
  EXPECT_EQ(turn(R"({"ttl":2.5})").error(), "invalid type: floating point `2.5`, expected u64");
  // One bad element refuses the whole list, and the error describes that element.
  EXPECT_EQ(turn(R"({"urls":["a",1]})").error(), "invalid type: integer `1`, expected a string");
}

TEST(RecordsSignalOut, GoldenTexts) {
  SignalOut::Register reg;
  reg.id = "123456789";
  reg.key = "k\"ey";
  // The literal is split before the d, which the hex escape would otherwise take as another digit.
  reg.name = "Biuro \xC5\x81\xC3\xB3" "d\xC5\xBA";
  reg.app = "0.1.0";
  reg.pub = "cHVi";
  // With neither id nor pub set, the two are written differently: id appears as null, while pub is
  // left out, as the shorter key list and the exact text below both show.
  SignalOut::Register first;
  first.key = "k";
  first.name = "n";
  first.app = "0.1.0";
  // The line break is escaped inside the raw string, so it is the JSON parser that turns it into
  // CR LF, and serialize has to escape it again.
  SignalOut::Signal answer{"s1", JsonValue::parse(R"({"sdp":{"type":"answer","sdp":"v=0\r\n"},"dtls_sig":{"sig":"x"}})")};
  SignalOut::Signal cand{"s1", JsonValue::parse(R"({"candidate":{"candidate":"candidate:1 1 UDP 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0}})")};

  const std::vector<golden::Case> cases = {
      {"signal_out/register", SignalOut{reg}.serialize(), {"t", "v", "id", "key", "name", "os", "app", "pub"}},
      {"signal_out/register_first", SignalOut{first}.serialize(), {"t", "v", "id", "key", "name", "os", "app"}},
      {"signal_out/signal_answer", SignalOut{answer}.serialize(), {"t", "session", "data"}},
      {"signal_out/signal_candidate", SignalOut{cand}.serialize(), {"t", "session", "data"}},
      {"signal_out/bye", SignalOut{SignalOut::Bye{"s1", "rejected"}}.serialize(), {"t", "session", "reason"}},
      {"signal_out/ping", SignalOut{SignalOut::Ping{}}.serialize(), {"t"}},
      {"signal_out/pong", SignalOut{SignalOut::Pong{}}.serialize(), {"t"}},
  };
  golden::check_all(cases);
  // These exact texts stand in the test itself, next to the golden comparison. v and os are not
  // set above, so their values come from the defaults of Register.
  EXPECT_EQ(SignalOut{first}.serialize(), R"({"t":"register","v":1,"id":null,"key":"k","name":"n","os":"linux","app":"0.1.0"})");
  EXPECT_EQ(SignalOut{SignalOut::Ping{}}.serialize(), R"({"t":"ping"})");
  EXPECT_EQ(SignalOut{SignalOut::Pong{}}.serialize(), R"({"t":"pong"})");
}

}  // namespace
}  // namespace tqv_core::records
