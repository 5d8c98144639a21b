// The records the commands answer, against the golden texts (whose key
// order check_golden.py reads with Python's json), and the three readers.
#include "commands/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "app/ui_event.hpp"
#include "records/text_reader.hpp"
#include "updater/update_records.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
using farlin_remote_lib::Perm;
using farlin_remote_lib::SessionInfo;
using tqv_core::records::BufferedValue;

// A line splits at its first tab: the name before it, the record's text after it, so later tabs
// stay in the text. Lines without a tab are dropped, and a repeated name keeps only its last text.
// The path is relative, so the test must run in the folder that holds the file; when it cannot be
// opened the map comes back empty.
std::map<std::string, std::string> golden() {
  std::map<std::string, std::string> out;
  std::ifstream in("golden_records.txt");
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// Uses EXPECT because ASSERT returns without a value and so fits only void functions. A text that
// does not parse fails the test here, yet the caller goes on with a default value.
BufferedValue parse(std::string_view text) {
  tqv_core::records::TextReader r(text);
  auto v = r.parse_value();
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : BufferedValue{};
}

// Each record is written from fixed values and compared as text, so member order, spacing and
// escaping count, not just the parsed meaning.
TEST(Records, GoldenTexts) {
  using farlin_remote_lib::updater::UpdateState;
  using farlin_remote_lib::updater::UpdateStatus;
  using HV = farlin_remote_lib::trust::HostVerifyResult;
  auto g = golden();
  // Stops the test when the golden file was not found or has gained or lost a name, before every
  // record below reports its own mismatch.
  ASSERT_EQ(g.size(), 30u);

  // Sets only the session and the caller, so the text also shows how the fields left at their
  // defaults are written; the accepted session below fills the optional ones.
  SessionInfo waiting;
  waiting.session = "s1";
  waiting.from_id = "123456789";
  waiting.from_name = "Anna";
  SessionInfo accepted;
  accepted.session = "s2";
  accepted.from_id = "987654321";
  // The quotes in the name must come out escaped, and the Polish letters in the message below put
  // non-ASCII text through the writer.
  accepted.from_name = "Jan \"J\"";
  accepted.from_alias = "jan@fl";
  accepted.alias_changed_recently = true;
  accepted.message = "cześć";
  accepted.via_invite = farlin_remote_lib::InviteSummary{1700000000, std::nullopt, true, false, ""};
  // Perm is filled by position: input, clipboard, files, files_from_host, audio, restart, diag,
  // recording. Here input and diag are on.
  accepted.perm = Perm{true, false, false, false, false, false, true, false};
  accepted.access = "attended";

  farlin_remote_lib::ConfigView view;
  view.name = "PC";
  view.signal_url = "wss://x/ws";
  view.signal_url_in_use = "ws://127.0.0.1:4000/ws";
  view.autostart = true;
  view.allow_own_devices = true;

  const std::vector<cmd::OfferItem> items{{0, "a", 10, false}, {1, "a/b", 0, true}};
  // A name entered twice would keep only its first text and make the map smaller, which the size
  // check at the end reports. The NaN row is here because JSON has no number for it, so the writer
  // needs a rule of its own.
  const std::map<std::string, std::string> written{
      {"SessionInfo.waiting", cmd::session_info_json(waiting)},
      {"SessionInfo.accepted", cmd::session_info_json(accepted)},
      {"Perm", farlin_remote_lib::perm_json(Perm{true, false, false, true, false, false, true, false})},
      {"ConfigView", farlin_remote_lib::config_view_json(view)},
      {"SignalStatus.connecting", farlin_remote_lib::signal_status_json(farlin_remote_lib::SignalStatus::connecting())},
      {"SignalStatus.online",
       farlin_remote_lib::signal_status_json(farlin_remote_lib::SignalStatus::online("123456789", std::nullopt))},
      {"SignalStatus.offline", farlin_remote_lib::signal_status_json(farlin_remote_lib::SignalStatus::offline(8))},
      {"OsPermissions", cmd::os_permissions_json({})},
      {"ActiveSessions", cmd::active_sessions_json({0, 2})},
      {"ViewerIdentity", cmd::viewer_identity_json({std::nullopt, "ab12", "PC", "wss://x/ws", true, "stun:stun.example:19302"})},
      {"AboutInfo",
       cmd::about_info_json({"0.1.12", "2026-10-22", "linux-x86_64", "Debian GNU/Linux 12", std::nullopt})},
      {"ReleaseNotes", cmd::release_notes_json({"0.1.13", "a\nb"})},
      {"DemoOffer", cmd::demo_offer_json({true, false})},
      {"HostVerifyResult.ok", cmd::host_verify_json(HV::ok(true))},
      {"HostVerifyResult.legacy", cmd::host_verify_json(HV::legacy())},
      {"HostVerifyResult.key_changed", cmd::host_verify_json(HV::key_changed("k1"))},
      {"HostVerifyResult.key_changed_none", cmd::host_verify_json(HV::key_changed(""))},
      {"HostVerifyResult.bad_signature", cmd::host_verify_json(HV::bad_signature())},
      {"OfferItems", cmd::offer_items_json(items)},
      {"DtlsSig", cmd::dtls_sig_json(nlohmann::json{{"sig", "c2ln"}, {"v", 1}, {"fp", "sha-256 AB:CD"}})},
      {"UpdateStatus.unknown", UpdateStatus::unknown().serialize()},
      {"UpdateStatus.checking", UpdateStatus::checking().serialize()},
      {"UpdateStatus.up_to_date", UpdateStatus::up_to_date(5).serialize()},
      {"UpdateStatus.updating", UpdateStatus::updating("0.1.13").serialize()},
      {"UpdateStatus.check_failed", UpdateStatus::check_failed().serialize()},
      {"UpdateState.countdown", UpdateState::countdown("0.1.13", 10).serialize()},
      {"UpdateState.downloading", UpdateState::downloading("0.1.13", 0.5).serialize()},
      {"UpdateState.downloading_nan", UpdateState::downloading("0.1.13", std::nan("")).serialize()},
      {"UpdateState.installing", UpdateState::installing("0.1.13").serialize()},
      {"UpdateState.failed", UpdateState::failed("0.1.13").serialize()},
  };
  // Looking up a name the golden file lacks adds an empty text to g, so such a record fails here
  // and also makes g larger than written.
  for (const auto& [name, text] : written) EXPECT_EQ(text, g[name]) << name;
  // Catches the other direction: a golden line that no record above produces.
  EXPECT_EQ(written.size(), g.size());
}

// The reader takes an object by field name or an array by position. Only the first two flags are
// required; missing ones get their defaults, which are true for diag and false for the other five.
TEST(Records, PermReader) {
  struct Case {
    const char* text;
    std::optional<Perm> perm;  // none: refused with `error`
    const char* error;
  };
  // What the two given flags turn into: input on, clipboard off, and diag on by default.
  const Perm two{true, false, false, false, false, false, true, false};
  // An array may hold two to eight flags, so one and nine are refused with different texts. An
  // unknown member is skipped with its nested value, but a known one given twice is refused, and
  // the number 1 does not pass for true.
  const Case cases[] = {
      {R"({"input":true,"clipboard":false})", two, ""},
      {"[true,false]", two, ""},
      {R"({"input":true,"clipboard":false,"extra":[1,{"x":2}]})", two, ""},
      {"[true,true,true,true,true,true,false,true]", Perm{true, true, true, true, true, true, false, true}, ""},
      {R"({"input":true})", std::nullopt, "missing field `clipboard`"},
      {R"({"input":1,"clipboard":true})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"({"input":true,"clipboard":false,"input":false})", std::nullopt, "duplicate field `input`"},
      {"[true,false,false,false,false,false,false,false,false]", std::nullopt,
       "invalid length 9, expected fewer elements in array"},
      {"[true]", std::nullopt, "invalid length 1, expected struct Perm with 8 elements"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Perm"},
      {"null", std::nullopt, "invalid type: null, expected struct Perm"},
  };
  // The error is streamed only when the assertion fails, so it is not read from a result that
  // holds a value. A failed ASSERT leaves the whole test, and the remaining cases do not run.
  for (const auto& c : cases) {
    auto p = cmd::read_perm(parse(c.text));
    if (c.perm) {
      ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error();
      EXPECT_EQ(*p, *c.perm) << c.text;
    } else {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error) << c.text;
    }
  }
  // Read and written back, the two-flag set shows every default.
  EXPECT_EQ(farlin_remote_lib::perm_json(*cmd::read_perm(parse(R"({"input":true,"clipboard":false})"))),
            R"({"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,"diag":true,"recording":false})");
}

// All five fields are optional, and a missing member and a null one both read as unset. The array
// form has no such freedom: it needs exactly five places, with null for each unset one, so four
// and six are both refused.
TEST(Records, ConfigPatchReader) {
  struct Case {
    const char* text;
    std::optional<cmd::ConfigPatch> patch;
    const char* error;
  };
  const Case cases[] = {
      {"{}", cmd::ConfigPatch{}, ""},
      {R"({"name":null})", cmd::ConfigPatch{}, ""},
      {"[null,null,null,null,null]", cmd::ConfigPatch{}, ""},
      {R"({"name":"PC","force_relay":true,"allow_own_device_files":false})",
       cmd::ConfigPatch{"PC", std::nullopt, true, std::nullopt, false}, ""},
      {R"(["PC","ws://x",null,true,null])", cmd::ConfigPatch{"PC", "ws://x", std::nullopt, true, std::nullopt}, ""},
      {R"({"force_relay":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {"[null,null,null,null]", std::nullopt, "invalid length 4, expected struct ConfigPatch with 5 elements"},
      {"[null,null,null,null,null,null]", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {R"({"name":"a","name":"b"})", std::nullopt, "duplicate field `name`"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct ConfigPatch"},
  };
  for (const auto& c : cases) {
    auto p = cmd::read_config_patch(parse(c.text));
    // Tests the outer optional only. "{}" expects success with a patch that sets nothing, which is
    // not the same as std::nullopt, the mark of a refused text.
    if (c.patch) {
      ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error();
      EXPECT_EQ(*p, *c.patch) << c.text;
    } else {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error) << c.text;
    }
  }
}

// The array order is i, path, size, dir. The first two are required; size falls back to 0 and dir
// to false, so [3,"d"] reads as a file of size 0.
TEST(Records, OfferItemReader) {
  struct Case {
    const char* text;
    std::optional<cmd::OfferItem> item;
    const char* error;
  };
  // The numbers must cover the whole unsigned 64-bit range: 18446744073709551615 is its top value
  // and would not survive a trip through a double. A negative integer is refused as a bad value,
  // while a fraction or a quoted number is refused as a bad type.
  const Case cases[] = {
      {R"({"i":0,"path":"a.txt"})", cmd::OfferItem{0, "a.txt", 0, false}, ""},
      {R"([3,"d"])", cmd::OfferItem{3, "d", 0, false}, ""},
      {R"([3,"d",7,true])", cmd::OfferItem{3, "d", 7, true}, ""},
      {R"({"i":18446744073709551615,"path":"x","size":18446744073709551615})",
       cmd::OfferItem{18446744073709551615ull, "x", 18446744073709551615ull, false}, ""},
      {R"({"i":-1,"path":"a"})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"i":1.5,"path":"a"})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"(["0","a"])", std::nullopt, "invalid type: string \"0\", expected u64"},
      {R"({"path":"a"})", std::nullopt, "missing field `i`"},
      {R"({"i":0})", std::nullopt, "missing field `path`"},
      {"[0]", std::nullopt, "invalid length 1, expected struct OfferItem with 4 elements"},
      {R"([0,"a",1,false,5])", std::nullopt, "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto p = cmd::read_offer_item(parse(c.text));
    if (c.item) {
      ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error();
      EXPECT_EQ(*p, *c.item) << c.text;
    } else {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error) << c.text;
    }
  }
  // One list may mix both forms. The object leaves out size and gets 0, as the short array does.
  auto list = cmd::read_offer_items(parse(R"([[0,"a"],{"i":1,"path":"a/b","dir":true}])"));
  ASSERT_TRUE(list.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*list, (std::vector<cmd::OfferItem>{{0, "a", 0, false}, {1, "a/b", 0, true}}));
  // A single item is not taken as a list of one.
  auto not_list = cmd::read_offer_items(parse(R"({"i":0,"path":"a"})"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
}

}  // namespace
