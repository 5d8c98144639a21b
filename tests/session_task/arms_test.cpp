// The inbox arms of a running session: consent, permissions, recording, the
// messages passed to the viewer and the end sequence.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "media/encoder_standby.hpp"
#include "running_rig.hpp"
#include "session/task/viewer_input.hpp"
#include "support/log_capture.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
using tqv_test::perm_all;
using M = SessionMsg;

namespace {

// Input and clipboard only. Recording stays off, which the recording test relies on to be refused.
records::Perm viewer_perm() {
  records::Perm p;
  p.input = p.clipboard = true;
  return p;
}

// Kept in the order sent, so comparing with caps_features() checks the order as well, and back()
// finds a feature added at the end.
std::vector<std::string> features(const json& caps) { return caps["features"].get<std::vector<std::string>>(); }

}  // namespace

TEST(SessionArms, AuthorisationAnswersStartsThePumpAndTakesTheConfirmationOnce) {
  tqv_test::RunningRig rig;
  rig.f.platform->set_screens({{0, 1280, 720, "A"}, {1, 1024, 768, "B"}});
  rig.f.platform->set_auto_frames(true);
  rig.f.platform->set_clipboard_text("na hoscie");
  {
    std::lock_guard lock(rig.peer->mutex);
    rig.peer->payload_types = {109, 96};
  }
  // The confirmation comes before the authorisation. It is held, with nothing sent yet, and goes
  // out inside auth_ok.
  EXPECT_FALSE(rig.handle(M::PakeConfirm{"potwierdzenie"}));
  EXPECT_TRUE(rig.control->take().empty());
  EXPECT_FALSE(rig.handle(M::Authorized{viewer_perm()}));

  auto sent = rig.control->take();
  ASSERT_EQ(sent.size(), 2u);
  // The whole object is compared: the order of keys does not matter, but a missing or extra key
  // fails.
  EXPECT_EQ(sent[0],
            json::parse(R"({"t":"auth_ok","perm":{"audio":false,"clipboard":true,"diag":false,"files":false,"files_from_host":false,"input":true,"recording":false,"restart":false},"screens":[{"id":0,"w":1280,"h":720,"name":"A"},{"id":1,"w":1024,"h":768,"name":"B"}],"active":0,"pake_confirm":"potwierdzenie"})"));
  // No display modes: the twelve features without "resize".
  EXPECT_EQ(features(sent[1]), records::caps_features(false));
  EXPECT_EQ(sent[1]["v"], 1);
  EXPECT_EQ(rig.f.shared->perm->get(), viewer_perm());
  // The text already on the host's clipboard is remembered at authorisation as the last one seen.
  EXPECT_EQ(rig.f.shared->last_clip_text->get(), "na hoscie");
  EXPECT_TRUE(rig.running->authorized());

  // The pump streams with the sender's first payload type, at the display's width.
  ASSERT_TRUE(rig.track->wait_written(1, 10s));
  // 109 is the first entry of the peer's list {109, 96}, so the order of that list decides, not
  // the lower number.
  EXPECT_EQ(rig.track->written().front().payload_type, 109);
  EXPECT_EQ(rig.track->written().front().ssrc, 1234u);
  ASSERT_NE(rig.running->pump(), nullptr);
  EXPECT_EQ(rig.running->pump()->capture_width(), 1280u);
  // Kept because the next authorisation starts another capture, and this one must then be seen to
  // stop.
  auto first = rig.f.platform->last_capture();

  // A second authorisation answers again, without the confirmation, and
  // replaces the pump.
  rig.f.platform->set_modes(0, {{800, 600}});
  EXPECT_FALSE(rig.handle(M::Authorized{perm_all(true)}));
  sent = rig.control->take();
  ASSERT_EQ(sent.size(), 2u);
  // The first answer used the confirmation up, so it cannot be sent twice.
  EXPECT_FALSE(sent[0].contains("pake_confirm"));
  EXPECT_EQ(features(sent[1]), records::caps_features(true));
  EXPECT_EQ(features(sent[1]).back(), "resize");
  EXPECT_TRUE(first->wait_stopped(10s));
  // One capture for each of the two authorisations.
  EXPECT_EQ(rig.f.platform->captures().size(), 2u);
}

// The encoder the host set up ahead while sessions waited goes to the first
// one authorised: its pump's first main encoder is that one, and the
// sessions still waiting get another set up.
TEST(SessionArms, TheFirstAuthorisedSessionTakesTheEncoderSetUpAhead) {
  boost::asio::thread_pool pool(1);  // outlives the rig's claim
  tqv_test::RunningRig rig;
  rig.f.platform->set_screens({{0, 1280, 720, "A"}});
  rig.f.platform->set_auto_frames(true);
  auto standby = std::make_shared<media::EncoderStandby>(rig.encoders, pool);
  // What the session asks for at its start, for the display it shows first.
  const auto settings = first_encoder_settings(*rig.f.platform, false, 0, 0, rig.f.clock->now());
  // The claim has to be in place before the authorisation, because that is when the pump is built
  // and takes its encoder.
  rig.rt.pump_deps.claim = standby->claim(settings);
  // Stands for a second session that is still waiting. Its claim is the reason another encoder is
  // set up once the first is taken.
  auto waiting = standby->claim(settings);

  EXPECT_FALSE(rig.handle(M::Authorized{viewer_perm()}));
  ASSERT_TRUE(rig.track->wait_written(1, 10s));
  EXPECT_EQ(rig.encoders->taken_count(), 1u);
  const auto selected = rig.encoders->selects_copy();
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected.front().settings.width, settings.width);
  EXPECT_EQ(selected.front().settings.height, settings.height);
  // The rig's claim was used up by its pump; only the waiting one is left.
  EXPECT_EQ(standby->claims(), 1u);
  // The order matters for the counts below: the pump ends, the last claim is dropped, and join()
  // lets the work queued on the pool finish before anything is counted.
  rig.end();
  waiting.reset();
  pool.join();
  // Two set up: the one the pump took and its replacement. Only the replacement is released
  // unused, and after that none is held.
  EXPECT_EQ(rig.encoders->prepares_copy().size(), 2u);
  EXPECT_EQ(rig.encoders->release_count(), 1u);
  EXPECT_FALSE(rig.encoders->held_copy());
}

TEST(SessionArms, WithoutNegotiatedCodecsThePumpUsesTheChosenPayloadTypeAndACaptureFailureIsReported) {
  tqv_test::RunningRig rig;
  rig.f.platform->set_start_capture_error("brak ekranu");
  EXPECT_FALSE(rig.handle(M::Authorized{viewer_perm()}));
  auto reports = rig.f.reported();
  // The failed capture is reported to the host, while handle() still returned false: the session
  // goes on without a picture.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(std::get<host::SessionEvent::CaptureError>(reports[0]).error, "brak ekranu");
  ASSERT_NE(rig.running->pump(), nullptr);  // kept all the same

  rig.f.platform->set_start_capture_error(std::nullopt);
  rig.f.platform->set_auto_frames(true);
  // Authorising again after the failure gives a pump that works.
  EXPECT_FALSE(rig.handle(M::Authorized{viewer_perm()}));
  ASSERT_TRUE(rig.track->wait_written(1, 10s));
  // This test sets no payload types on the peer, so the pump falls back to the chosen one, which
  // is 102 in this rig.
  EXPECT_EQ(rig.track->written().front().payload_type, 102);
}

TEST(SessionArms, MessagesPassedToTheViewer) {
  tqv_test::RunningRig rig;
  const json challenge = {{"t", "pake"}, {"salt", "abc"}, {"msg", "xyz"}};
  // Each row is a message and the exact JSON the viewer should get. A Waiting without a reason
  // leaves the key out rather than sending null, and the Pake body goes through unchanged.
  const std::vector<std::pair<M::Body, std::string>> cases = {
      {M::Waiting{std::nullopt}, R"({"t":"waiting"})"},
      {M::Waiting{"own_devices_off"}, R"({"t":"waiting","reason":"own_devices_off"})"},
      {M::Pake{challenge}, challenge.dump()},
      {M::InputBlocked{"own_window"}, R"({"t":"input_blocked","reason":"own_window"})"},
      {M::LimitWarning{60}, R"({"t":"session_limit","left_secs":60})"},
      {M::Chat{"z hosta"}, R"({"t":"chat","text":"z hosta"})"},
      {M::RefuseFiles{7, "no_permission"}, R"({"t":"files_cancel","id":7,"reason":"no_permission"})"},
  };
  for (const auto& [msg, expected] : cases) {
    EXPECT_FALSE(rig.handle(msg));
    // take() also empties the record, so each row sees only its own message.
    auto sent = rig.control->take();
    ASSERT_EQ(sent.size(), 1u) << expected;
    EXPECT_EQ(sent[0], json::parse(expected));
  }
  // Without a control channel nothing is sent and nothing fails; a failed
  // send changes nothing either.
  rig.control->fail = true;
  EXPECT_FALSE(rig.handle(M::Chat{"x"}));
  rig.running->set_control(nullptr);
  EXPECT_FALSE(rig.handle(M::Chat{"x"}));
  // Neither the failed send nor the missing channel is reported to the host as a failure of the
  // session.
  EXPECT_TRUE(rig.f.reported().empty());
}

TEST(SessionArms, DeniedAndUpdatingTellTheViewerAndEndAfter300ms) {
  for (bool denied : {true, false}) {
    tqv_test::RunningRig rig;
    // True means that the session is to end, unlike the arms above, which return false.
    EXPECT_TRUE(rig.handle(denied ? M::Body{M::Denied{"rejected"}} : M::Body{M::Updating{}}));
    // The viewer is told first and the end is then held back for 300 ms. A plain Close below ends
    // at once, with no wait.
    EXPECT_EQ(rig.waited, 300ms);
    const json expected = denied ? json{{"t", "auth_denied"}, {"reason", "rejected"}} : json{{"t", "updating"}};
    EXPECT_EQ(rig.control->take()[0], expected);
    EXPECT_TRUE(rig.handle(M::Close{}));
    EXPECT_EQ(rig.waited, 0ms);
  }
}

TEST(SessionArms, CandidatesAfterTheAnswerGoToThePeer) {
  tqv_test::RunningRig rig;
  rig.handle(M::Signal{json{{"candidate", {{"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"},
                                           {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}}});
  rig.handle(M::Signal{json{{"candidate", {{"candidate", ""}, {"sdpMLineIndex", 0}}}}});  // end of candidates
  rig.handle(M::Signal{json{{"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}}});                 // a second offer
  // A signal that is not even an object is ignored as well.
  rig.handle(M::Signal{json::array()});
  std::lock_guard lock(rig.peer->mutex);
  // Of the four signals only the first reaches the peer.
  ASSERT_EQ(rig.peer->candidates.size(), 1u);
  EXPECT_EQ(rig.peer->candidates[0].second, "candidate:1 1 udp 1 10.0.0.1 5000 typ host");
  EXPECT_TRUE(rig.control->take().empty());
}

TEST(SessionArms, PermissionChanges) {
  tqv_test::RunningRig rig;
  // Before authorisation a change grants nothing.
  EXPECT_FALSE(rig.handle(M::SetPerm{perm_all(true)}));
  // The permission is still unset, which is not the same as one with everything off.
  EXPECT_FALSE(rig.f.shared->perm->get());
  EXPECT_TRUE(rig.control->take().empty());

  records::Perm all = perm_all(true);
  rig.handle(M::Authorized{all});
  // Drops the answers to the authorisation. The same is done after the recording starts, so that
  // the counts below see only what the change of permission causes.
  rig.control->take();
  rig.handle(M::Recording{true});
  rig.f.reported();
  rig.control->take();

  // The viewer holds a key and a button; taking input away releases them,
  // and taking recording away stops it.
  apply_viewer_input(*rig.f.shared, rig.f.inbox_tx, 0, platform::Key{"ShiftLeft", {}, true});
  apply_viewer_input(*rig.f.shared, rig.f.inbox_tx, 0, platform::MouseButton{0, true});
  records::Perm less = all;
  less.input = less.recording = false;
  EXPECT_FALSE(rig.handle(M::SetPerm{less}));
  auto sent = rig.control->take();
  // The new permission goes first, then the end of the recording it causes.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["t"], "perm");
  EXPECT_EQ(sent[0]["perm"], json::parse(records::to_compact_text(less.to_value())));
  // A forced stop carries accepted false and the reason "revoked", which tells it from a stop the
  // viewer asked for, answered with accepted true.
  EXPECT_EQ(sent[1], (json{{"t", "recording"}, {"on", false}, {"accepted", false}, {"reason", "revoked"}}));
  auto reports = rig.f.reported();
  ASSERT_EQ(reports.size(), 1u);
  const auto& rec = std::get<host::SessionEvent::Recording>(reports[0]);
  EXPECT_EQ(rec.from_id, "v1");
  EXPECT_FALSE(rec.on);
  EXPECT_FALSE(rig.running->recording());
  auto injected = rig.f.platform->injected();
  // Two presses and then their two releases, the key before the button.
  ASSERT_EQ(injected.size(), 4u);
  EXPECT_EQ(injected[2].second, (platform::InputEvent{platform::Key{"ShiftLeft", {}, false}}));
  EXPECT_EQ(injected[3].second, (platform::InputEvent{platform::MouseButton{0, false}}));
  EXPECT_EQ(rig.f.shared->perm->get(), less);
}

TEST(SessionArms, RecordingRequests) {
  // Declared before the rig, so it is already capturing when the session starts to log.
  tqv_test::LogCapture logs;
  tqv_test::RunningRig rig;
  using J = json;
  // The three possible answers. A refusal reports on as false, the state that really holds, and
  // not the one asked for.
  const J denied = {{"t", "recording"}, {"on", false}, {"accepted", false}, {"reason", "denied"}};
  const J on = {{"t", "recording"}, {"on", true}, {"accepted", true}};
  const J off = {{"t", "recording"}, {"on", false}, {"accepted", true}};
  // Unauthorised, or authorised without the permission: on is refused, off
  // is always accepted.
  rig.handle(M::Recording{true});
  rig.handle(M::Recording{false});
  rig.handle(M::Authorized{viewer_perm()});
  // Also throws away the answers given before authorisation, so that the first refusal is checked
  // only through the log.
  rig.control->take();
  rig.handle(M::Recording{true});
  EXPECT_EQ(rig.control->take(), (std::vector<J>{denied}));
  // One refusal before authorisation and one after it. Neither produced a report to the host.
  EXPECT_EQ(logs.count(log::Level::Info, "sesja s1: nagrywanie - odmowa (brak uprawnienia)"), 2u);
  EXPECT_TRUE(rig.f.reported().empty());

  records::Perm p = viewer_perm();
  p.recording = true;
  rig.handle(M::SetPerm{p});
  rig.control->take();
  rig.handle(M::Recording{true});
  rig.handle(M::Recording{true});  // answered again, nothing new
  rig.handle(M::Recording{false});
  EXPECT_EQ(rig.control->take(), (std::vector<J>{on, on, off}));
  auto reports = rig.f.reported();
  // Three requests but two reports: the repeated start is answered to the viewer and goes no
  // further, so the host sees one start and one stop.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(std::get<host::SessionEvent::Recording>(reports[0]).on);
  EXPECT_FALSE(std::get<host::SessionEvent::Recording>(reports[1]).on);
  EXPECT_EQ(logs.count("sesja s1: nagrywanie start"), 1u);
  EXPECT_EQ(logs.count("sesja s1: nagrywanie stop"), 1u);
}

TEST(SessionArms, DisablingTheGuard) {
  tqv_test::LogCapture logs;
  tqv_test::RunningRig rig;
  rig.handle(M::DisableInputGuard{});
  EXPECT_EQ(logs.count(log::Level::Warn, "sesja s1: ochrona okien Farlin wylaczona przez uzytkownika hosta"), 1u);
  // The guard's window state is shared by the session's threads, so it is read under its mutex.
  std::lock_guard lock(rig.f.shared->guard_mutex);
  EXPECT_TRUE(rig.f.shared->guard_window.disabled);
}

TEST(SessionArms, TheEndReleasesHeldInputStopsRecordingAndThePumpAndClosesThePeer) {
  tqv_test::RunningRig rig;
  records::Perm p = perm_all(true);
  rig.handle(M::Authorized{p});
  rig.handle(M::Recording{true});
  // Takes the report of the recording's start out of the queue, leaving only those of the end.
  rig.f.reported();
  // Fetched before the end, because the pump is gone afterwards and the stop can then be seen only
  // on the capture itself.
  auto capture = rig.f.platform->last_capture();
  apply_viewer_input(*rig.f.shared, rig.f.inbox_tx, 0, platform::Key{"KeyW", {}, true});
  rig.end();
  EXPECT_TRUE(rig.f.shared->ended.load());
  auto reports = rig.f.reported();
  ASSERT_EQ(reports.size(), 2u);  // the summary, then recording off
  EXPECT_TRUE(std::holds_alternative<host::SessionEvent::Summary>(reports[0]));
  EXPECT_FALSE(std::get<host::SessionEvent::Recording>(reports[1]).on);
  // The key is still down when the session ends, so the last thing injected has to be its release;
  // otherwise it would stay pressed on the host.
  EXPECT_EQ(rig.f.platform->injected().back().second, (platform::InputEvent{platform::Key{"KeyW", {}, false}}));
  EXPECT_TRUE(capture->wait_stopped(10s));
  EXPECT_EQ(rig.running->pump(), nullptr);
  std::lock_guard lock(rig.peer->mutex);
  EXPECT_EQ(rig.peer->closed, 1);
}

TEST(SessionArms, AnArmThatThrowsStillEndsTheSessionAndLetsGoOfEverything) {
  tqv_test::LogCapture logs;
  tqv_test::RunningRig rig;
  rig.handle(M::Authorized{perm_all(true)});
  auto capture = rig.f.platform->last_capture();
  apply_viewer_input(*rig.f.shared, rig.f.inbox_tx, 0, platform::Key{"KeyW", {}, true});
  // The next look at the screens fails in the platform: the viewer's ask
  // for the display list, or the tick's.
  rig.f.platform->throw_from_next_displays("boom");
  // Sent through the inbox and run(), not handle(), so that the exception meets the session's own
  // loop rather than the test.
  rig.f.inbox_tx.send(SessionMsg{M::Displays{}});
  // run() returns normally: the exception is logged once and does not get out. What follows is the
  // same clean-up as after an ordinary end.
  EXPECT_TRUE(rig.run());
  EXPECT_EQ(logs.count(log::Level::Error, "sesja s1: wyjatek w sesji: boom"), 1u);
  EXPECT_TRUE(rig.f.shared->ended.load());
  EXPECT_EQ(rig.f.platform->injected().back().second, (platform::InputEvent{platform::Key{"KeyW", {}, false}}));
  EXPECT_TRUE(capture->wait_stopped(10s));
  EXPECT_EQ(rig.running->pump(), nullptr);
  std::lock_guard lock(rig.peer->mutex);
  EXPECT_EQ(rig.peer->closed, 1);
}

TEST(SessionArms, TheQualityRequestsDebugForm) {
  tqv_test::LogCapture logs;
  tqv_test::RunningRig rig;
  // The first request is applied and logged at once.
  rig.handle(M::Quality{Request{records::QualityMode::Balanced, 30, std::nullopt, std::nullopt}});
  EXPECT_EQ(logs.count(log::Level::Info,
                       "sesja s1: tryb jakosci Request { mode: Balanced, max_fps: Some(30), max_bitrate: None, scale: "
                       "None }"),
            1u);
  // A flood right after it changes nothing at once (it waits to settle),
  // and a request equal to the one in force is not even logged.
  for (int i = 0; i < 100; ++i) {
    // Even rounds ask for Speed and odd ones for Balanced, so the last round, 99, asks again for
    // what is already in force.
    rig.handle(M::Quality{Request{i % 2 ? records::QualityMode::Balanced : records::QualityMode::Speed, 30,
                                  std::nullopt, std::nullopt}});
  }
  // Still the single line from before the loop, after a hundred more requests.
  EXPECT_EQ(logs.count("tryb jakosci"), 1u);
  // A value that is set prints inside Some(...), and one that is not prints as None.
  EXPECT_EQ(request_debug(Request{records::QualityMode::Speed, std::nullopt, 2'000'000, 0.5}),
            "Request { mode: Speed, max_fps: None, max_bitrate: Some(2000000), scale: Some(0.5) }");
  EXPECT_EQ(request_debug(Request{}), "Request { mode: Auto, max_fps: None, max_bitrate: None, scale: None }");
  // A whole scale keeps its decimal: 1.0, not 1.
  EXPECT_EQ(request_debug(Request{records::QualityMode::Best, 60, std::nullopt, 1.0}),
            "Request { mode: Best, max_fps: Some(60), max_bitrate: None, scale: Some(1.0) }");
}
