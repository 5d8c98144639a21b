// Host control messages: the exact text of every variant, pinned by golden
// files that an independent parser also reads.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "golden.hpp"
#include "records/host_msg.hpp"

namespace tqv_core::records {
namespace {

// Each variant converts to Body at the call, so the cases below can name just the variant and its
// fields.
std::string text(HostMsg::Body body) { return HostMsg{std::move(body)}.serialize(); }

// The quotes in the second name force escaping inside a nested list, not only in top-level
// strings.
const std::vector<ScreenInfo> kScreens{{0, 1920, 1080, "Display 1"}, {1, 1280, 1024, "Display \"2\""}};

TEST(RecordsHostMsg, GoldenTexts) {
  // The five permissions not named here stay false, so the golden text shows both values.
  const Perm perm{.input = true, .clipboard = true, .files = true};
  // Each row gives the file name, the written text and the keys in written order. An unset reason
  // or pake_confirm leaves no key, and needs_approval appears only when true, while an unset
  // active in Displays keeps its key. Json and Stats rows list sorted keys, since a JsonValue
  // orders them and "t" gets no special place.
  const std::vector<golden::Case> cases = {
      {"host_msg/waiting", text(HostMsg::Waiting{}), {"t"}},
      {"host_msg/waiting_reason", text(HostMsg::Waiting{"own_devices_off"}), {"t", "reason"}},
      {"host_msg/auth_ok", text(HostMsg::AuthOk{perm, kScreens, 1, std::nullopt}), {"t", "perm", "screens", "active"}},
      {"host_msg/auth_ok_pake",
       text(HostMsg::AuthOk{perm, {}, 0, "Y29uZmlybQ=="}),
       {"t", "perm", "screens", "active", "pake_confirm"}},
      {"host_msg/auth_denied", text(HostMsg::AuthDenied{"rejected"}), {"t", "reason"}},
      {"host_msg/perm", text(HostMsg::Perm{perm}), {"t", "perm"}},
      {"host_msg/clip", text(HostMsg::Clip{"a \"quote\" \\ \n\t\x01 / \xC3\xA9 \xF0\x9F\x98\x80"}), {"t", "text"}},
      {"host_msg/chat", text(HostMsg::Chat{"cze\xC5\x9B\xC4\x87"}), {"t", "text"}},
      {"host_msg/diag_report",
       text(HostMsg::DiagReport{JsonValue::parse(R"({"os":"linux","gpu":[{"name":"x","mem":1.5}],"uptime":3.0})")}),
       {"t", "data"}},
      {"host_msg/caps", text(HostMsg::Caps{1, caps_features(true)}), {"t", "v", "features"}},
      {"host_msg/resize", text(HostMsg::Resize{1280, 720, 1920, 1080, true}),
       {"t", "w", "h", "original_w", "original_h", "changed"}},
      {"host_msg/displays", text(HostMsg::Displays{kScreens, 0, false, true}),
       {"t", "screens", "active", "all", "all_supported"}},
      {"host_msg/displays_all", text(HostMsg::Displays{kScreens, std::nullopt, true, true}),
       {"t", "screens", "active", "all", "all_supported"}},
      {"host_msg/files_offer",
       text(HostMsg::FilesOffer{4, {{0, "dir", 0, true}, {1, "dir/a.txt", 12, false}}, 12, false}),
       {"t", "id", "files", "total"}},
      {"host_msg/files_offer_approval", text(HostMsg::FilesOffer{3, {}, 0, true}),
       {"t", "id", "files", "total", "needs_approval"}},
      {"host_msg/files_get", text(HostMsg::FilesGet{7}), {"t", "id"}},
      {"host_msg/files_cancel", text(HostMsg::FilesCancel{7, "no_permission"}), {"t", "id", "reason"}},
      {"host_msg/files_done", text(HostMsg::FilesDone{4}), {"t", "id"}},
      {"host_msg/recording_accepted", text(HostMsg::Recording{true, true, std::nullopt}), {"t", "on", "accepted"}},
      {"host_msg/recording_denied", text(HostMsg::Recording{false, false, "denied"}),
       {"t", "on", "accepted", "reason"}},
      {"host_msg/updating", text(HostMsg::Updating{}), {"t"}},
      {"host_msg/error", text(HostMsg::Error{"encode_failed", "encoder openh264 produced no frames"}),
       {"t", "code", "msg"}},
      {"host_msg/wallpaper", text(HostMsg::Wallpaper{true, true}), {"t", "hidden", "auto"}},
      {"host_msg/xfer_start",
       text(HostMsg::Xfer{4, "from_host", {{"a.txt", 12}, {"b \"c\".bin", 0}}, 12, 0, "start"}),
       {"t", "id", "dir", "files", "total", "done", "state"}},
      {"host_msg/xfer_progress", text(HostMsg::Xfer{4, "to_host", {}, 12, 6, "progress"}),
       {"t", "id", "dir", "files", "total", "done", "state"}},
      {"host_msg/host_state", text(HostMsg::HostState{"locked", false}), {"t", "state", "cad"}},
      {"host_msg/input_blocked", text(HostMsg::InputBlocked{"guard"}), {"t", "reason"}},
      {"host_msg/session_limit", text(HostMsg::SessionLimit{60}), {"t", "left_secs"}},
      {"host_msg/json_pake", text(HostMsg::Json{JsonValue::parse(R"({"t":"pake","msg":"bXNn","salt":"c2FsdA=="})")}),
       {"msg", "salt", "t"}},
      {"host_msg/json_summary",
       text(HostMsg::Json{JsonValue::parse(
           R"({"t":"session_summary","events":[{"t_s":0.0,"kind":"start"},{"t_s":12.5,"kind":"perm","perm":{"input":true}}],"duration_s":12.5})")}),
       {"duration_s", "events", "t"}},
      {"host_msg/stats",
       text(HostMsg::Stats{JsonValue::parse(R"({"t":"stats","fps":30.0,"kbps":1250,"rtt_ms":null,"loss":-0.5})")}),
       {"fps", "kbps", "loss", "rtt_ms", "t"}},
  };
  // One call for the whole table, so that Python is started once and not for each row.
  golden::check_all(cases);
}

TEST(RecordsHostMsg, ExactForms) {
  // These forms repeat some golden rows in the source on purpose of exactness: rewriting the
  // golden files cannot change what is expected here. An unset reason vanishes together with its
  // comma.
  EXPECT_EQ(text(HostMsg::Waiting{}), R"({"t":"waiting"})");
  EXPECT_EQ(text(HostMsg::Waiting{"own_devices_off"}), R"({"t":"waiting","reason":"own_devices_off"})");
  // An empty file list is written as [] and a zero total as 0; neither is left out as
  // needs_approval is when false.
  EXPECT_EQ(text(HostMsg::FilesOffer{3, {}, 0, true}),
            R"({"t":"files_offer","id":3,"files":[],"total":0,"needs_approval":true})");
  EXPECT_EQ(text(HostMsg::Recording{false, false, "denied"}),
            R"({"t":"recording","on":false,"accepted":false,"reason":"denied"})");
  // A false "cad" is written out, so a false boolean is not dropped as a general rule;
  // needs_approval is the exception to keep in mind.
  EXPECT_EQ(text(HostMsg::HostState{"locked", false}), R"({"t":"host_state","state":"locked","cad":false})");
  EXPECT_EQ(text(HostMsg::SessionLimit{60}), R"({"t":"session_limit","left_secs":60})");
  EXPECT_EQ(text(HostMsg::Updating{}), R"({"t":"updating"})");
  // With no active screen the key stays and holds null. The next case shows the same key with a
  // number, so a reader finds "active" in both.
  EXPECT_EQ(text(HostMsg::Displays{{}, std::nullopt, true, false}),
            R"({"t":"displays","screens":[],"active":null,"all":true,"all_supported":false})");
  EXPECT_EQ(text(HostMsg::Displays{{}, 2, false, false}),
            R"({"t":"displays","screens":[],"active":2,"all":false,"all_supported":false})");
  // A default Perm has all eight members false and all are written, in the fixed order of the
  // record and not sorted. The unset last field, pake_confirm, leaves nothing after "active".
  EXPECT_EQ(text(HostMsg::AuthOk{Perm{}, {}, 0, std::nullopt}),
            R"({"t":"auth_ok","perm":{"input":false,"clipboard":false,"files":false,"files_from_host":false,)"
            R"("audio":false,"restart":false,"diag":false,"recording":false},"screens":[],"active":0})");
  // A file here is a pair, ["n",5], and not an object with named members as the permission set is,
  // so the order of name and size carries the meaning.
  EXPECT_EQ(text(HostMsg::Xfer{1, "to_host", {{"n", 5}}, 5, 5, "start"}),
            R"({"t":"xfer","id":1,"dir":"to_host","files":[["n",5]],"total":5,"done":5,"state":"start"})");
  // The order of the features is pinned as well, so adding or moving one changes this text and the
  // golden file of caps.
  EXPECT_EQ(text(HostMsg::Caps{1, caps_features(false)}),
            R"({"t":"caps","v":1,"features":["quality","stats","displays","diag","error","clip","chat",)"
            R"("recording","perm","clip_image","files","wallpaper","pieces","blob_ack"]})");

  // A ready-made value is written exactly as the value alone would be.
  const JsonValue v = JsonValue::parse(R"({"t":"stats","b":[1,2.0,{"z":1,"a":null}]})");
  // The value becomes the whole message: no tag is added around it, so "t" has to be inside the
  // value already.
  EXPECT_EQ(text(HostMsg::Stats{v}), to_compact_text(v));
  // Sorting reaches nested objects too: {"z":1,"a":null} comes out with "a" first. Arrays keep
  // their order, and 2.0 stays a float.
  EXPECT_EQ(text(HostMsg::Json{v}), R"({"b":[1,2.0,{"a":null,"z":1}],"t":"stats"})");
  // Built by hand because JSON text has no way to spell NaN. It must come out as null, or one bad
  // measurement would make the whole message unreadable.
  JsonValue nan_stats = JsonValue::object();
  nan_stats["t"] = "stats";
  nan_stats["x"] = std::nan("");
  EXPECT_EQ(text(HostMsg::Stats{nan_stats}), R"({"t":"stats","x":null})");
}

}  // namespace
}  // namespace tqv_core::records
