#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.hpp"
#include "identity/binding.hpp"
#include "identity/identity_key.hpp"
#include "platform/fake/fake_platform.hpp"
#include "session/task/session_starter_impl.hpp"
#include "session/task/session_task.hpp"
#include "support/log_capture.hpp"
#include "webrtc/peer_connection.hpp"
#include "../media/fake_encoders.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;
using namespace std::chrono_literals;
namespace identity = tqv_crypto::identity;

namespace {

// Enough of an offer for the binding check; the WebRTC stack refuses it.
const std::string kOfferSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";

struct TaskRun {
  explicit TaskRun(std::optional<std::string> from_pub, std::shared_ptr<platform::FakePlatform> platform = nullptr,
                   std::shared_ptr<media::PumpEncoders> encoders = nullptr) {
    auto [stx, srx] = async::make_queue<records::SignalOut>();
    auto [etx, erx] = async::make_queue<host::SessionEvent>();
    auto [itx, irx] = async::make_queue<SessionMsg>();
    signals = std::move(srx);
    events = std::move(erx);
    inbox = itx;
    host::SessionParams p;
    p.session_id = "s1";
    p.from_id = "123456789";
    p.from_pub = std::move(from_pub);
    p.platform = platform ? platform : std::make_shared<platform::FakePlatform>();
    p.signal_out = std::move(stx);
    p.events = std::move(etx);
    p.identity = std::make_shared<identity::IdentityKey>(identity::generate_identity_key());
    SessionRuntime r{runtime.executor(), &runtime.blocking_pool(),
                     std::shared_ptr<async::Clock>(&runtime.clock(), [](async::Clock*) {}), {}, {}};
    r.pump_deps.encoders = std::move(encoders);
    done = async::spawn(runtime.executor(), session_task(std::move(p), std::move(irx), std::move(itx), r), "t");
  }
  void post(SessionMsg::Body m) { inbox.send(SessionMsg{std::move(m)}); }
  // The one end report; waits for the task to finish first.
  std::vector<std::string> finish() {
    EXPECT_TRUE(done.wait_for(30s));
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(std::get<host::SessionEvent::Failed>(e->body).reason);
    return out;
  }
  bool answered() {
    bool any = false;
    while (signals.try_recv()) any = true;
    return any;
  }

  async::Runtime runtime;
  async::QueueReceiver<records::SignalOut> signals;
  async::QueueReceiver<host::SessionEvent> events;
  async::QueueSender<SessionMsg> inbox;
  async::JoinHandle<void> done;
};

json offer_msg(const std::optional<json>& sig) {
  json data = {{"sdp", {{"type", "offer"}, {"sdp", kOfferSdp}}}};
  if (sig) data["dtls_sig"] = *sig;
  return data;
}

}  // namespace

TEST(SessionTask, CloseOrDeniedWhileWaitingForTheOfferEndsQuietly) {
  for (SessionMsg::Body end : {SessionMsg::Body{SessionMsg::Close{}}, SessionMsg::Body{SessionMsg::Denied{"rejected"}}}) {
    TaskRun run(std::nullopt);
    run.post(SessionMsg::Signal{json{{"candidate", {{"candidate", "candidate:1"}}}}});
    run.post(SessionMsg::Signal{json{{"sdp", {{"type", "answer"}, {"sdp", kOfferSdp}}}}});  // not an offer
    run.post(SessionMsg::Chat{"lost before the offer"});
    run.post(std::move(end));
    EXPECT_EQ(run.finish(), std::vector<std::string>{"closed"});
    EXPECT_FALSE(run.answered());
  }
}

TEST(SessionTask, ASessionThatThrowsOnItsWayIsStillReportedEnded) {
  tqv_test::LogCapture logs;
  auto platform = std::make_shared<platform::FakePlatform>();
  // The first look at the screens (for the encoder made ahead of the offer)
  // fails in the platform.
  platform->throw_from_next_displays("boom");
  TaskRun run(std::nullopt, platform);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"closed"});
  EXPECT_EQ(logs.count(log::Level::Warn, "sesja s1: wyjatek: boom"), 1u);
}

TEST(SessionTask, AnOfferWithoutAValidBindingGetsNoAnswer) {
  ASSERT_TRUE(webrtc::ensure_gstreamer());
  const auto viewer = identity::generate_identity_key();
  const auto other = identity::generate_identity_key();
  const auto good = identity::sign_dtls_binding(viewer, "s1", "viewer", kOfferSdp);
  json tampered = good;
  tampered["fp"] = "sha-256 AA:BB:CD";
  struct Case {
    const char* name;
    std::optional<std::string> from_pub;
    std::optional<json> sig;
    std::string expected_reason;
    std::string expected_log;
  };
  const std::vector<Case> cases = {
      {"missing", viewer.public_key_text(), std::nullopt, "failed", "(Missing)"},
      {"other key", viewer.public_key_text(), identity::sign_dtls_binding(other, "s1", "viewer", kOfferSdp), "failed",
       "(BadSignature)"},
      {"other session", viewer.public_key_text(), identity::sign_dtls_binding(viewer, "s2", "viewer", kOfferSdp),
       "failed", "(BadSignature)"},
      {"host role", viewer.public_key_text(), identity::sign_dtls_binding(viewer, "s1", "host", kOfferSdp), "failed",
       "(BadSignature)"},
      {"other fingerprints", viewer.public_key_text(), tampered, "failed", "(BadSignature)"},
      {"not an object", viewer.public_key_text(), json("sig"), "failed", "(Missing)"},
      // A good binding, or none asked for, goes on to the WebRTC stack, which
      // refuses this stub offer: the end is then "closed".
      {"good", viewer.public_key_text(), good, "closed", "sesja s1: "},
      {"no key presented", std::nullopt, std::nullopt, "closed", "sesja s1: "},
  };
  for (const auto& c : cases) {
    tqv_test::LogCapture logs;
    TaskRun run(c.from_pub);
    run.post(SessionMsg::Signal{offer_msg(c.sig)});
    const bool binding_failed = c.expected_reason == "failed";
    if (binding_failed) {
      EXPECT_EQ(run.finish(), std::vector<std::string>{"failed"}) << c.name;
      EXPECT_FALSE(run.answered()) << c.name;
      EXPECT_EQ(logs.count(log::Level::Warn, "podpis DTLS podgladu nieprawidlowy " + c.expected_log), 1u) << c.name;
    } else {
      // Past the check the session negotiates (the stack may refuse the stub
      // offer: "closed"); a Close ends it in any case.
      run.post(SessionMsg::Close{});
      auto ends = run.finish();
      EXPECT_TRUE(ends.empty() || ends == std::vector<std::string>{"closed"}) << c.name;
      EXPECT_EQ(logs.count("podpis DTLS"), 0u) << c.name;
    }
  }
}

// The main encoder for the shown display's frames is made ready while the
// session still waits for the offer (and later the host's consent): its
// first frame then need not wait for the encoder's set-up. Nothing of the
// screen is captured for it.
TEST(SessionTask, TheEncoderIsReadiedBeforeTheOffer) {
  struct Case {
    uint32_t w, h;
  };
  for (const Case c : {Case{1920, 1080}, Case{1280, 720}, Case{3840, 2160}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto platform = std::make_shared<platform::FakePlatform>();
    platform->set_screens({{0, c.w, c.h, "Test"}});
    auto encoders = std::make_shared<tqv_test::FakePumpEncoders>();
    TaskRun run(std::nullopt, platform, encoders);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (encoders->prepares_copy().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    run.post(SessionMsg::Close{});
    EXPECT_EQ(run.finish(), std::vector<std::string>{"closed"});
    const auto prepares = encoders->prepares_copy();
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(prepares[0].width, c.w);
    EXPECT_EQ(prepares[0].height, c.h);
    EXPECT_GT(prepares[0].bitrate, 0u);
    EXPECT_GT(prepares[0].fps, 0u);
    EXPECT_EQ(encoders->select_count(), 0u);
    EXPECT_TRUE(platform->captures().empty());
  }
}

// Every request starts its session before any offer or consent, and anyone
// who knows the host's id can open many. The waiting sessions share the one
// encoder the host sets up ahead, and once they have all ended unanswered
// nothing stays set up for them.
TEST(SessionTask, WaitingRequestsShareOneEncoderSetUpAhead) {
  constexpr int kRequests = 20;
  async::Runtime runtime;
  auto platform = std::make_shared<platform::FakePlatform>();
  platform->set_screens({{0, 1920, 1080, "Test"}});
  auto encoders = std::make_shared<tqv_test::FakePumpEncoders>();
  auto starter = make_session_starter(runtime, media::PumpDeps{.encoders = encoders, .now = {}, .hw_allowed = false});
  auto [stx, srx] = async::make_queue<records::SignalOut>();
  auto [etx, erx] = async::make_queue<host::SessionEvent>();
  const auto key = std::make_shared<identity::IdentityKey>(identity::generate_identity_key());
  std::vector<async::QueueSender<SessionMsg>> inboxes;
  auto request = [&] {
    auto [itx, irx] = async::make_queue<SessionMsg>();
    host::SessionParams p;
    p.session_id = "s" + std::to_string(inboxes.size());
    p.from_id = "123456789";
    p.platform = platform;
    p.signal_out = stx;
    p.events = etx;
    p.identity = key;
    inboxes.push_back(itx);
    starter->start(std::move(p), std::move(irx), std::move(itx));
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto wait_ended = [&](int n) {
    for (int ended = 0; ended < n;) {
      if (auto e = erx.try_recv()) {
        EXPECT_EQ(std::get<host::SessionEvent::Failed>(e->body).reason, "closed");
        ++ended;
      } else {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "sessions still running: " << n - ended;
        std::this_thread::sleep_for(2ms);
      }
    }
  };

  // The first request's session claims the encoder and waits through what follows.
  request();
  while (!encoders->held_copy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(encoders->held_copy());
  EXPECT_EQ(encoders->held_copy()->width, 1920u);
  EXPECT_EQ(encoders->held_copy()->height, 1080u);
  // The others come and go (each claims before it reads its Close).
  for (int i = 1; i < kRequests; ++i) request();
  for (int i = 1; i < kRequests; ++i) inboxes[i].send(SessionMsg{SessionMsg::Close{}});
  wait_ended(kRequests - 1);
  EXPECT_TRUE(encoders->held_copy());
  inboxes[0].send(SessionMsg{SessionMsg::Close{}});
  wait_ended(1);
  // The last one to go lets the encoder go; nothing happens after that.
  while (encoders->release_count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(encoders->release_count(), 1u);
  EXPECT_EQ(encoders->prepares_copy().size(), 1u);
  EXPECT_FALSE(encoders->held_copy());
  EXPECT_EQ(encoders->select_count(), 0u);
  EXPECT_TRUE(platform->captures().empty());
}
