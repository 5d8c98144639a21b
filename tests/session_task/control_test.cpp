// The control reader: the permission gate, refusals, the parse rules and the
// dispatch of every kind.
#include <set>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "session/task/callbacks.hpp"
#include "session/task/control_reader.hpp"
#include "session/task/viewer_dispatch.hpp"
#include "session_fixture.hpp"
#include "support/log_capture.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using tqv_test::perm_all;
using M = SessionMsg;

namespace {

// Messages for the gate table come from wire text through from_str, so a row also checks that its
// JSON is a valid message. A text that does not parse is named in the failure.
records::ViewerMsg parse(const std::string& text) {
  auto m = records::ViewerMsg::from_str(text);
  EXPECT_TRUE(m) << text;
  return *m;
}

// Turns a gate into text so that EXPECT_STREQ shows, say, "drop" against "admit" when a row fails,
// instead of bare enum numbers.
const char* gate_name(Gate g) {
  switch (g) {
    case Gate::Admit: return "admit";
    case Gate::Drop: return "drop";
    case Gate::LogRefusal: return "log";
    case Gate::RefuseFiles: return "refuse_files";
  }
  // Reached for a value outside the four enumerators; it equals none of the other names, so it
  // cannot pass for a real gate in a comparison.
  return "?";
}

}  // namespace

// Runs each row through control_gate three times: with no permission set, with the set that grants
// what the kind needs, and with the set that lacks it. A new message kind needs a row here, or the
// count at the end fails.
TEST(ControlGate, EveryKindBeforeAndAfterAuthorisationWithAndWithoutItsPermission) {
  using P = bool records::Perm::*;
  // The field is a pointer to a member of Perm, which lets one loop switch a different permission
  // on or off for each row.
  struct Case {
    const char* text;
    P field;  // the permission it needs; none: admitted whatever is granted
    // Expected results in the order the loop asks for them: before authorisation, then authorised
    // with the field granted, then authorised without it.
    Gate before, with, without;
  };
  const Gate A = Gate::Admit, D = Gate::Drop, L = Gate::LogRefusal, R = Gate::RefuseFiles;
  const P in = &records::Perm::input;
  // Read a row from left to right: mb with L, A, L is logged as refused before authorisation,
  // admitted with input and logged again without it. files_offer with D, A, R is dropped silently
  // before authorisation, but gets an answer when refused afterwards. hello and pake are the
  // reverse of chat: admitted before authorisation and dropped after it.
  const std::vector<Case> cases = {
      {R"({"t":"hello","pake":true,"name":"x"})", nullptr, A, D, D},
      {R"({"t":"pake","msg":"m","confirm":"c"})", nullptr, A, D, D},
      {R"({"t":"mm","x":0.5,"y":0.5})", in, D, A, D},
      {R"({"t":"mb","b":0,"d":true})", in, L, A, L},
      {R"({"t":"wh","dx":0,"dy":1})", in, L, A, L},
      {R"({"t":"kd","code":"KeyA","mods":[]})", in, L, A, L},
      {R"({"t":"ku","code":"KeyA","mods":[]})", in, D, A, D},
      {R"({"t":"cad"})", in, D, A, D},
      {R"({"t":"resize_request","w":800,"h":600,"restore":false})", in, D, A, D},
      {R"({"t":"wallpaper"})", in, D, A, D},
      {R"({"t":"clip","text":"x"})", &records::Perm::clipboard, D, A, D},
      {R"({"t":"files_offer","id":7,"files":[]})", &records::Perm::files, D, A, R},
      {R"({"t":"diag"})", &records::Perm::diag, D, A, D},
      {R"({"t":"chat","text":"x"})", nullptr, D, A, A},
      {R"({"t":"screen","id":1})", nullptr, D, A, A},
      {R"({"t":"files_get","id":1})", nullptr, D, A, A},
      {R"({"t":"files_cancel","id":1})", nullptr, D, A, A},
      {R"({"t":"recording","on":true})", nullptr, D, A, A},
      {R"({"t":"displays"})", nullptr, D, A, A},
      {R"({"t":"select_display","all":true})", nullptr, D, A, A},
      {R"({"t":"quality"})", nullptr, D, A, A},
  };
  // Holds the variant index of each parsed row. Being a set, it counts two rows of one kind once,
  // so a duplicate row cannot hide a missing kind.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    const auto msg = parse(c.text);
    kinds.insert(msg.body.index());
    // "With" grants only the field; "without" grants everything else.
    records::Perm with = perm_all(false), without = perm_all(true);
    // For mm this gives a set with input alone and a set with everything but input. A gate that
    // looked at the wrong field would then fail in at least one of the two.
    if (c.field) {
      with.*c.field = true;
      without.*c.field = false;
    } else {
      // No field to switch, so the two sets are simply everything and nothing; such rows expect
      // the same gate from both, as no grant may matter to them.
      with = perm_all(true);
      without = perm_all(false);
    }
    // An empty optional means not yet authorised, which differs from a set granting nothing: chat
    // is dropped for the former and admitted for the latter.
    EXPECT_STREQ(gate_name(control_gate(msg, std::nullopt)), gate_name(c.before)) << c.text;
    EXPECT_STREQ(gate_name(control_gate(msg, with)), gate_name(c.with)) << c.text;
    EXPECT_STREQ(gate_name(control_gate(msg, without)), gate_name(c.without)) << c.text;
  }
  // Compares with the number of alternatives in the message body, so a kind added to the variant
  // without a row in the table fails here.
  EXPECT_EQ(kinds.size(), std::variant_size_v<records::ViewerMsg::Body>);
}

// Sends refused payloads through the whole reader and checks the log, the inbox, the reports and
// the platform. Time is the fixture's manual clock, so the 3 s throttle is stepped through
// exactly.
TEST(ControlReader, RefusalsBeforeAndAfterAuthorisation) {
  tqv_test::LogCapture logs;
  tqv_test::SessionFixture f;
  const std::string refused = "wejscie odrzucone - brak uprawnienia";

  // Before authorisation: kd logs with "None", throttled to one line per 3 s
  // from the first; chat and files_offer vanish without a word.
  on_control_payload(*f.shared, R"({"t":"kd","code":"KeyA","mods":[]})", f.inbox_tx);
  EXPECT_EQ(logs.count(log::Level::Info, "sesja s1: " + refused + " (perm None)"), 1u);
  // 2 s after the logged kd the mb is still inside the interval, so the count stays at 1. The
  // interval is shared by the kinds, not kept for each.
  f.clock->advance(2s);
  on_control_payload(*f.shared, R"({"t":"mb","b":0,"d":true})", f.inbox_tx);
  EXPECT_EQ(logs.count(refused), 1u);
  // Now 3 s after the kd but 1 s after the silent mb. The wh is logged, so a suppressed refusal
  // does not restart the interval.
  f.clock->advance(1s);
  on_control_payload(*f.shared, R"({"t":"wh","dx":0,"dy":3})", f.inbox_tx);
  EXPECT_EQ(logs.count(refused), 2u);
  on_control_payload(*f.shared, R"({"t":"chat","text":"hej"})", f.inbox_tx);
  on_control_payload(*f.shared, R"({"t":"files_offer","id":7,"files":[]})", f.inbox_tx);
  on_control_payload(*f.shared, R"({"t":"mm","x":0.5,"y":0.5})", f.inbox_tx);
  EXPECT_TRUE(f.posted().empty());
  EXPECT_TRUE(f.reported().empty());
  EXPECT_TRUE(f.platform->injected().empty());
  EXPECT_TRUE(f.platform->probed().empty());

  // After authorisation without files and input: files_offer is answered,
  // mm and ku are dropped without a line, mb logs with the granted set.
  logs.clear();
  // Clearing the capture does not reset the throttle. Moving 3 s past the wh line opens the
  // interval again; otherwise the missing lines for mm and ku could be the throttle's doing, and
  // the mb below would stay silent.
  f.clock->advance(3s);
  records::Perm perm = perm_all(true);
  perm.files = perm.input = false;
  f.authorize(perm);
  on_control_payload(*f.shared, R"({"t":"files_offer","id":7,"files":[]})", f.inbox_tx);
  EXPECT_EQ(logs.count(log::Level::Info, "sesja s1: oferta plikow 7 od podgladu odrzucona - brak uprawnienia files"),
            1u);
  auto posted = f.posted();
  // An assertion that stops the test, since the next line indexes the vector.
  ASSERT_EQ(posted.size(), 1u);
  auto& refuse = std::get<M::RefuseFiles>(posted[0]);
  EXPECT_EQ(refuse.id, 7u);
  EXPECT_EQ(refuse.reason, "no_permission");
  on_control_payload(*f.shared, R"({"t":"mm","x":0.5,"y":0.5})", f.inbox_tx);
  on_control_payload(*f.shared, R"({"t":"ku","code":"KeyA","mods":[]})", f.inbox_tx);
  EXPECT_EQ(logs.count(refused), 0u);
  on_control_payload(*f.shared, R"({"t":"mb","b":0,"d":true})", f.inbox_tx);
  EXPECT_EQ(logs.count(refused + " (perm Some(" + records::perm_debug(perm) + "))"), 1u);
  EXPECT_TRUE(f.platform->injected().empty());

  // A hello or pake after authorisation is ignored.
  on_control_payload(*f.shared, R"({"t":"hello","pake":false,"name":"x"})", f.inbox_tx);
  EXPECT_TRUE(f.reported().empty());
}

// The throttle notes the time of a refusal even when the log level hides its line. The kd at 0 s
// is filtered out, the one at 2 s is still throttled by it, and the one at 3 s is logged.
TEST(ControlReader, TheRefusalInstantIsKeptWhileInfoLinesAreFilteredOut) {
  tqv_test::LogCapture logs;
  tqv_test::SessionFixture f;
  log::set_max_level(log::LevelFilter::Warn);
  on_control_payload(*f.shared, R"({"t":"kd","code":"KeyA","mods":[]})", f.inbox_tx);
  // Info lines must be let through again before the second kd, or its count of 0 would show only
  // the level filter and not the throttle.
  log::set_max_level(log::LevelFilter::Trace);
  f.clock->advance(2s);
  on_control_payload(*f.shared, R"({"t":"kd","code":"KeyA","mods":[]})", f.inbox_tx);
  EXPECT_EQ(logs.count("brak uprawnienia"), 0u);
  f.clock->advance(1s);
  on_control_payload(*f.shared, R"({"t":"kd","code":"KeyA","mods":[]})", f.inbox_tx);
  EXPECT_EQ(logs.count("brak uprawnienia"), 1u);
}

// All permissions are granted, so the gate would let these kinds through and only the parse rules
// can stop them. A frame with two values is refused whole: its first chat is not acted on either.
TEST(ControlReader, FramesThatAreNotOneValidMessageChangeNothing) {
  tqv_test::LogCapture logs;
  tqv_test::SessionFixture f;
  f.authorize(perm_all(true));
  const std::vector<std::string> frames = {
      "not json",
      R"({"t":"chat","text":"a"} {"t":"chat","text":"b"})",  // a second value
      R"({"t":"chat","text":"a"}x)",
      R"({"t":"nope"})",
      R"({"t":"chat"})",
      R"({"t":"mm","x":"left","y":0})",
      std::string("{\"t\":\"chat\",\"text\":\"\xff\"}"),  // not UTF-8
      std::string("{\"t\":\"chat\",\"text\":\"\xed\xa0\x80\"}"),  // a surrogate
  };
  for (const auto& frame : frames) on_control_payload(*f.shared, frame, f.inbox_tx);
  EXPECT_TRUE(f.posted().empty());
  EXPECT_TRUE(f.reported().empty());
  // Bad frames leave no log line at any level the capture sees, so a viewer sending rubbish does
  // not fill the log.
  EXPECT_TRUE(logs.records().empty());
  // Blanks after the value are fine.
  on_control_payload(*f.shared, "{\"t\":\"chat\",\"text\":\"a\"} \r\n\t", f.inbox_tx);
  EXPECT_EQ(f.reported().size(), 1u);
}

// With everything granted, the mm and the chat would pass the permission gate; the dtls_verified
// flag alone holds them back. A caller must set it before payloads have an effect.
TEST(ControlReader, NothingActsBeforeTheDtlsCheck) {
  tqv_test::SessionFixture f;
  f.shared->dtls_verified = false;
  f.authorize(perm_all(true));
  on_control_payload(*f.shared, R"({"t":"hello","pake":true,"name":"x"})", f.inbox_tx);
  on_control_payload(*f.shared, R"({"t":"mm","x":0.5,"y":0.5})", f.inbox_tx);
  on_control_payload(*f.shared, R"({"t":"chat","text":"x"})", f.inbox_tx);
  EXPECT_TRUE(f.reported().empty());
  EXPECT_TRUE(f.posted().empty());
  EXPECT_TRUE(f.platform->injected().empty());
  EXPECT_FALSE(f.shared->hello_seen.load());
}

// Feeds the reader task a whole channel life through its queue. Open and error events neither
// report nor stop it, binary and text payloads take the same path, and the close ends it with one
// Failed report.
TEST(ControlReader, TheTaskReadsTextAndBinaryAlikeAndEndsTheSessionOnceAtTheClose) {
  async::Runtime runtime;
  tqv_test::SessionFixture f;
  f.authorize(perm_all(true));
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  // The task takes over the receiving end while the test keeps the sender. Events sent before the
  // task first runs wait in the queue, in order.
  auto done = async::spawn(runtime.executor(), on_control_message(f.shared, std::move(rx), f.inbox_tx), "reader");
  const std::string chat = R"({"t":"chat","text":"binarnie"})";
  tx.send(webrtc::ChannelOpen{});
  tx.send(webrtc::ChannelBinary{std::vector<std::uint8_t>(chat.begin(), chat.end())});
  tx.send(webrtc::ChannelText{R"({"t":"kd","code":"KeyA","mods":[]})"});
  tx.send(webrtc::ChannelError{"x"});
  tx.send(webrtc::ChannelClosed{});
  // The reader works on the runtime's threads, so the results are read only after it has finished.
  ASSERT_TRUE(done.wait_for(10s));
  report_session_end(*f.shared, "closed");  // already reported: nothing more
  auto reports = f.reported();
  // The chat and one end: neither the channel error nor the second report_session_end added an
  // entry.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(std::get<host::SessionEvent::Chat>(reports[0]).text, "binarnie");
  EXPECT_EQ(std::get<host::SessionEvent::Failed>(reports[1]).reason, "closed");
  EXPECT_EQ(f.platform->injected().size(), 1u);
}

// Unlike a ChannelClosed event, a queue that ends because its sender is gone says nothing about
// the session's end, so the task just returns.
TEST(ControlReader, TheStreamsEndEndsTheTaskWithoutAReport) {
  async::Runtime runtime;
  tqv_test::SessionFixture f;
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  auto done = async::spawn(runtime.executor(), on_control_message(f.shared, std::move(rx), f.inbox_tx), "reader");
  // Drops the sender, which ends the stream the task is waiting on; without this the wait below
  // would time out.
  tx = {};
  ASSERT_TRUE(done.wait_for(10s));
  EXPECT_TRUE(f.reported().empty());
}

// Plays a full exchange for each password case: early pake, hello, second hello, pake, second
// pake. Two reports must come out of the five frames, whichever password field the hello carries.
TEST(ViewerDispatch, HelloAndPakeAreReportedOnceAndAPasswordIsDroppedUnlogged) {
  struct Case {
    std::string password_field;
    bool warns;
  };
  // The field text ends with its own comma because it is spliced into the JSON ahead of "pake". An
  // empty password counts as none; just the non-empty one gives a warning. Fixture and capture are
  // made anew for each case, as a session accepts one hello.
  for (const Case& c : {Case{"", false}, Case{R"("password":"",)", false}, Case{R"("password":"tajne123",)", true}}) {
    tqv_test::LogCapture logs;
    tqv_test::SessionFixture f;
    {
      // The inner block releases the mutex before any payload is handled, leaving it free for the
      // code that reads the fingerprints for the hello report.
      std::lock_guard lock(f.shared->fingerprints_mutex);
      f.shared->fingerprints = {"sha-256 AA", "sha-256 BB"};
    }
    f.shared->viewer_key = "key";
    // A pake before any hello is dropped.
    on_control_payload(*f.shared, R"({"t":"pake","msg":"m0","confirm":"c0"})", f.inbox_tx);
    on_control_payload(*f.shared, R"({"t":"hello",)" + c.password_field + R"("pake":true,"name":"Ala"})", f.inbox_tx);
    // Differs from the first hello in its pake flag, so the check of hello.pake below tells which
    // of the two was reported.
    on_control_payload(*f.shared, R"({"t":"hello","pake":false,"name":"Ola"})", f.inbox_tx);
    on_control_payload(*f.shared, R"({"t":"pake","msg":"m1","confirm":"c1"})", f.inbox_tx);
    on_control_payload(*f.shared, R"({"t":"pake","msg":"m2","confirm":"c2"})", f.inbox_tx);
    auto reports = f.reported();
    ASSERT_EQ(reports.size(), 2u) << c.password_field;
    const auto& hello = std::get<host::SessionEvent::Hello>(reports[0]);
    EXPECT_EQ(hello.session, "s1");
    // The order in the vector matters: the first entry is reported as the offer's fingerprint, the
    // second as the answer's.
    EXPECT_EQ(hello.fp_offer, "sha-256 AA");
    EXPECT_EQ(hello.fp_answer, "sha-256 BB");
    EXPECT_EQ(hello.viewer_key, "key");
    EXPECT_TRUE(hello.pake);
    const auto& pake = std::get<host::SessionEvent::PakeAnswer>(reports[1]);
    EXPECT_EQ(pake.msg, "m1");
    EXPECT_EQ(pake.confirm, "c1");
    EXPECT_EQ(logs.count(log::Level::Warn, "sesja s1: jawne haslo w hello odrzucone (tylko PAKE)"), c.warns ? 1u : 0u);
    // The warning may say that a password came, but its text must not show up in any captured
    // line.
    EXPECT_EQ(logs.count("tajne123"), 0u);
  }
}

// Of the 16 frames, 12 reach the inbox in the order sent, the select_display without a target is
// ignored, and cad, clip and chat are handled within the call.
TEST(ViewerDispatch, RequestsGoToTheInboxAndTheRestActsAtOnce) {
  tqv_test::LogCapture logs;
  tqv_test::SessionFixture f;
  f.authorize(perm_all(true));
  const std::vector<std::string> frames = {
      R"({"t":"screen","id":1})",
      R"({"t":"select_display","all":true,"id":1})",
      R"({"t":"select_display","id":2})",
      R"({"t":"select_display"})",  // neither: ignored
      R"({"t":"displays"})",
      R"({"t":"diag"})",
      R"({"t":"files_offer","id":3,"files":[]})",
      R"({"t":"files_get","id":4})",
      R"({"t":"files_cancel","id":5,"reason":"dropped"})",
      R"({"t":"recording","on":true})",
      R"({"t":"resize_request","w":800,"h":600,"restore":true})",
      R"({"t":"wallpaper","hide":false})",
      R"({"t":"quality","max_fps":30})",
      R"({"t":"cad"})",
      R"({"t":"clip","text":"z podgladu"})",
      R"({"t":"chat","text":"czesc"})",
  };
  for (const auto& frame : frames) on_control_payload(*f.shared, frame, f.inbox_tx);
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 12u);
  // screen and select_display end as the same inbox message, so the session has one path for
  // changing displays.
  EXPECT_EQ(std::get<M::SelectDisplay>(posted[0]).id, 1u);
  // "all" wins over the id sent with it: id 1 is replaced by the constant for all displays.
  EXPECT_EQ(std::get<M::SelectDisplay>(posted[1]).id, platform::kAllDisplays);
  EXPECT_EQ(std::get<M::SelectDisplay>(posted[2]).id, 2u);
  EXPECT_TRUE(std::holds_alternative<M::Displays>(posted[3]));
  EXPECT_TRUE(std::holds_alternative<M::Diag>(posted[4]));
  EXPECT_EQ(std::get<M::FilesOffer>(posted[5]).id, 3u);
  EXPECT_EQ(std::get<M::FilesGet>(posted[6]).id, 4u);
  EXPECT_EQ(std::get<M::FilesCancel>(posted[7]).id, 5u);
  EXPECT_TRUE(std::get<M::Recording>(posted[8]).on);
  const auto& resize = std::get<M::Resize>(posted[9]);
  EXPECT_EQ(resize.w, 800u);
  EXPECT_EQ(resize.h, 600u);
  EXPECT_TRUE(resize.restore);
  EXPECT_EQ(std::get<M::Wallpaper>(posted[10]).hide, false);
  const auto& quality = std::get<M::Quality>(posted[11]).request;
  // The frame gave max_fps alone. A missing mode becomes Auto, while a missing bitrate stays empty
  // instead of turning into 0.
  EXPECT_EQ(quality.mode, records::QualityMode::Auto);
  EXPECT_EQ(quality.max_fps, 30u);
  EXPECT_FALSE(quality.max_bitrate);
  // cad: only the platform's answer in the log, nothing to the viewer.
  EXPECT_EQ(logs.count(log::Level::Info, "cad: unsupported"), 1u);
  // The text is noted as known besides being put on the clipboard; the clipboard watcher relies on
  // that to avoid sending the viewer's own text back.
  EXPECT_EQ(f.shared->last_clip_text->get(), "z podgladu");
  EXPECT_EQ(f.platform->clipboard_text(), "z podgladu");
  auto reports = f.reported();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(std::get<host::SessionEvent::Chat>(reports[0]).text, "czesc");
}

// The serving task learns whether the viewer will acknowledge the file blobs.
TEST(ViewerDispatch, AFilesGetSaysWhetherTheViewerAcknowledges) {
  tqv_test::SessionFixture f;
  f.authorize(perm_all(true));
  on_control_payload(*f.shared, R"({"t":"files_get","id":4})", f.inbox_tx);
  on_control_payload(*f.shared, R"({"t":"files_get","id":5,"ack":true})", f.inbox_tx);
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 2u);
  // The first frame has no "ack" field, and its absence means no acknowledgement.
  EXPECT_FALSE(std::get<M::FilesGet>(posted[0]).ack);
  EXPECT_EQ(std::get<M::FilesGet>(posted[1]).id, 5u);
  EXPECT_TRUE(std::get<M::FilesGet>(posted[1]).ack);
}

// Checks the message in both states: one display active, then all of them streamed together.
TEST(ViewerDispatch, TheDisplaysMessage) {
  tqv_test::SessionFixture f;
  f.platform->set_screens({{0, 1920, 1080, "A"}, {1, 1280, 1024, "B"}});
  // The exact string pins the field names and their order. No combined display is set on the
  // platform yet, so all_supported is false.
  EXPECT_EQ(displays_msg(*f.shared).serialize(),
            R"({"t":"displays","screens":[{"id":0,"w":1920,"h":1080,"name":"A"},{"id":1,"w":1280,"h":1024,"name":"B"}],"active":0,"all":false,"all_supported":false})");
  f.platform->set_all_displays(platform::ScreenInfo{platform::kAllDisplays, 3200, 1080, "All"});
  // The constant for all displays is not sent as an id: the viewer gets a null "active" and a true
  // "all".
  f.shared->active_display = platform::kAllDisplays;
  const auto all = json::parse(displays_msg(*f.shared).serialize());
  EXPECT_TRUE(all["active"].is_null());
  EXPECT_TRUE(all["all"]);
  EXPECT_TRUE(all["all_supported"]);
}
