/*
 * Pins the exact JSON text the user interface receives for host events, the signalling status and
 * the settings view. Host events are table-driven: each body goes through convert_host_event and
 * ui_event_json, and the result is compared as one string, so key order, explicit nulls and
 * escaping count as much as the values. Status and settings are printed straight from their own
 * records. A renamed, moved or added key therefore fails here and has to be changed together with
 * whatever reads the text.
 */
#include "app/ui_event.hpp"

#include <gtest/gtest.h>

using namespace farlin_remote_lib;
using HE = tqv_core::host::HostEvent;

namespace {
std::string json_of(HE::Body body) { return ui_event_json(convert_host_event(HE{std::move(body)})); }
// Must stay in step with `perm` in the test below: the first, second and seventh of its eight
// positional flags are true, which gives input, clipboard and diag here.
constexpr const char* kPerm =
    R"({"input":true,"clipboard":true,"files":false,"files_from_host":false,"audio":false,"restart":false,"diag":true,"recording":false})";
}  // namespace

TEST(UiEvent, EveryVariantInItsFixedForm) {
  Perm perm{true, true, false, false, false, false, true, false};
  // Only `input` is set in the invite's permissions, so the expected "clipboard":false comes from
  // the default. The quotes in the note check escaping.
  tqv_core::records::Invite invite;
  invite.created_at = 1700000000;
  invite.session_limit_secs = 600;
  invite.perm.input = true;
  invite.note = "dla \"Ani\"";
  struct Case {
    HE::Body body;
    std::string want;
  };
  // Some rows hold edge cases. An absent optional prints as null instead of being left out;
  // 4294967295 is the largest 32-bit unsigned value and must not turn negative; the summary is
  // built as b, a but prints as a, b because nlohmann::json sorts object keys. The "acct" given to
  // SessionStarted does not appear in its text.
  const Case cases[] = {
      {HE::Registered{"123456789", std::nullopt}, R"({"type":"registered","id":"123456789","alias":null})"},
      {HE::SignalDisconnected{8}, R"({"type":"signal_disconnected","retry_in_secs":8})"},
      {HE::IncomingRequest{"s1", "987654321", "Ola", "ola@fl", true, std::nullopt, invite},
       R"({"type":"incoming_request","session":"s1","from_id":"987654321","from_name":"Ola","from_alias":"ola@fl",)"
       R"("alias_changed_recently":true,"message":null,"via_invite":{"created_at":1700000000,"session_limit_secs":600,)"
       R"("input":true,"clipboard":false,"note":"dla \"Ani\""}})"},
      {HE::SessionStarted{"s1", "Ola", "acct", "attended", perm, true, false},
       std::string(R"({"type":"session_started","session":"s1","from_name":"Ola","trusted":true,"perm":)") + kPerm +
           R"(,"access":"attended"})"},
      {HE::PermChanged{"s1", perm}, std::string(R"({"type":"perm_changed","session":"s1","perm":)") + kPerm + "}"},
      {HE::SessionEnded{"s1", "closed"}, R"({"type":"session_ended","session":"s1","reason":"closed"})"},
      {HE::Chat{"s1", "a\nb"}, R"({"type":"chat","session":"s1","text":"a\nb"})"},
      {HE::PermissionMissing{"accessibility"}, R"({"type":"permission_missing","kind":"accessibility"})"},
      {HE::Recording{"s1", "987654321", true}, R"({"type":"recording","session":"s1","from_id":"987654321","on":true})"},
      {HE::Transfer{"s1", 4294967295u, "to_host", "files", {{"a.txt", 3}, {"d/b", 7}}, 5, 10, "progress"},
       R"({"type":"transfer","session":"s1","id":4294967295,"direction":"to_host","kind":"files",)"
       R"("files":[["a.txt",3],["d/b",7]],"done":5,"total":10,"state":"progress"})"},
      {HE::Wallpaper{"s1", false}, R"({"type":"wallpaper","session":"s1","hidden":false})"},
      {HE::SessionLimit{"s1", 60}, R"({"type":"session_limit","session":"s1","left_secs":60})"},
      {HE::SessionSummary{"s1", nlohmann::json{{"b", 1}, {"a", "x"}}},
       R"({"type":"session_summary","session":"s1","summary":{"a":"x","b":1}})"},
      {HE::InputGuardSuspicious{"s1"}, R"({"type":"input_guard_suspicious","session":"s1"})"},
      {HE::UpdateAvailable{"0.2.0"}, R"({"type":"update_available","version":"0.2.0"})"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(json_of(c.body), c.want);
}

TEST(UiEvent, StatusAndSettingsRecords) {
  EXPECT_EQ(signal_status_json(SignalStatus::connecting()), R"({"state":"connecting"})");
  EXPECT_EQ(signal_status_json(SignalStatus::online("123456789", "x@fl")),
            R"({"state":"online","id":"123456789","alias":"x@fl"})");
  // Each state prints just its own fields: offline has a retry time but no id or alias, not even
  // as null.
  EXPECT_EQ(signal_status_json(SignalStatus::offline(4)), R"({"state":"offline","retry_in_secs":4})");
  // Only the name and URL are set; the rest of the expected text fixes the defaults, such as a
  // null device_id and an empty signal_url_in_use.
  ConfigView v;
  v.name = "PC";
  v.signal_url = "wss://x/ws";
  EXPECT_EQ(config_view_json(v),
            R"({"device_id":null,"name":"PC","has_password":false,"signal_url":"wss://x/ws","signal_url_in_use":"",)"
            R"("force_relay":false,)"
            R"("scam_warning_seen":false,"mock":false,"autostart":false,"autostart_available":false,)"
            R"("allow_own_devices":false,"allow_own_device_files":false})");
  // Notices come only when there are some, each with its four texts.
  v.notices = {{"id", "identity.json", "nospace", "No space left on device"},
               {"key", "identity.key", "set_aside", "identity.key.bad-1\"x"}};
  // The front of the text was compared above, so the end is enough here; the whole text is printed
  // on failure.
  EXPECT_TRUE(config_view_json(v).ends_with(
      R"("allow_own_devices":false,"allow_own_device_files":false,"notices":[)"
      R"({"kind":"id","file":"identity.json","reason":"nospace","detail":"No space left on device"},)"
      R"({"kind":"key","file":"identity.key","reason":"set_aside","detail":"identity.key.bad-1\"x"}]})"))
      << config_view_json(v);
}
