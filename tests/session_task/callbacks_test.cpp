#include <gtest/gtest.h>

#include "session/task/callbacks.hpp"
#include "support/log_capture.hpp"

using nlohmann::json;
using namespace tqv_core;
using namespace tqv_core::session;

namespace {

struct Fixture {
  Fixture() {
    auto [stx, srx] = async::make_queue<records::SignalOut>();
    auto [etx, erx] = async::make_queue<host::SessionEvent>();
    signals = std::move(srx);
    events = std::move(erx);
    shared = std::make_shared<SessionShared>("s1", "v1", nullptr, std::move(stx), std::move(etx));
  }
  std::vector<json> sent() {
    std::vector<json> out;
    while (auto m = signals.try_recv()) {
      auto& sig = std::get<records::SignalOut::Signal>(m->body);
      EXPECT_EQ(sig.session, "s1");
      out.push_back(sig.data);
    }
    return out;
  }
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) {
      auto& f = std::get<host::SessionEvent::Failed>(e->body);
      EXPECT_EQ(f.session, "s1");
      out.push_back(f.reason);
    }
    return out;
  }
  async::QueueReceiver<records::SignalOut> signals;
  async::QueueReceiver<host::SessionEvent> events;
  std::shared_ptr<SessionShared> shared;
};

}  // namespace

TEST(SessionCallbacks, CandidatesWaitForTheAnswerAndCarryTheOffersMid) {
  Fixture f;
  auto handler = make_peer_handler(f.shared, {});
  handler(webrtc::LocalCandidate{0, "candidate:a"});  // before the mid is known: "0"
  {
    std::lock_guard lock(f.shared->media_id_mutex);
    f.shared->media_id = "video0";
  }
  handler(webrtc::LocalCandidate{3, "candidate:b"});  // the stack's line index is not used
  handler(webrtc::LocalCandidate{0, ""});              // end of candidates: nothing to send
  EXPECT_TRUE(f.sent().empty());

  auto held = take_pending_candidates(*f.shared);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], candidate_signal("candidate:a", "0"));
  EXPECT_EQ(held[1], (json{{"candidate", {{"candidate", "candidate:b"}, {"sdpMid", "video0"}, {"sdpMLineIndex", 0}}}}));

  handler(webrtc::LocalCandidate{0, "candidate:c"});
  auto now = f.sent();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], candidate_signal("candidate:c", "video0"));
  EXPECT_TRUE(take_pending_candidates(*f.shared).empty());
}

// Only the first end is reported, and the log calls a connection failed
// only when it failed: not when the host had already ended the session (a
// reject, a time-out, an end) and closing it took the connection down.
TEST(SessionCallbacks, OnlyTheFirstEndIsReported) {
  struct Case {
    bool ended_by_host;
    std::vector<webrtc::PeerEvent> events;
    std::vector<std::string> expected;
    std::size_t failure_lines;
  };
  using webrtc::PeerState;
  const std::vector<Case> cases = {
      {false,
       {webrtc::StateChanged{PeerState::Connecting}, webrtc::StateChanged{PeerState::Connected},
        webrtc::StateChanged{PeerState::Disconnected}, webrtc::StateChanged{PeerState::Connected}},
       {},
       0},
      {false, {webrtc::StateChanged{PeerState::Failed}, webrtc::StateChanged{PeerState::Closed}}, {"failed"}, 1},
      {false, {webrtc::StateChanged{PeerState::Closed}, webrtc::StateChanged{PeerState::Failed}}, {"closed"}, 0},
      {true, {webrtc::StateChanged{PeerState::Failed}}, {}, 0},
      {true, {webrtc::StateChanged{PeerState::Closed}, webrtc::StateChanged{PeerState::Failed}}, {}, 0},
      // A viewer certificate that does not match its offer ends the session
      // (with a warning of its own); the connection going down is no failure then.
      {false, {webrtc::DtlsVerdict{false, "mismatch"}, webrtc::StateChanged{PeerState::Failed}}, {"failed"}, 0},
      {false, {webrtc::DtlsVerdict{true, {}}, webrtc::StateChanged{PeerState::Connected}}, {}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    tqv_test::LogCapture logs;
    Fixture f;
    if (c.ended_by_host) f.shared->ended.store(true);
    auto handler = make_peer_handler(f.shared, {});
    for (const auto& e : c.events) handler(e);
    EXPECT_EQ(f.failures(), c.expected) << "row " << i;
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "polaczenie WebRTC nieudane"), c.failure_lines) << "row " << i;
  }
}

TEST(SessionCallbacks, VerdictGatesTheSessionAndKeyFramesReachThePump) {
  Fixture f;
  auto handler = make_peer_handler(f.shared, {});
  handler(webrtc::KeyframeRequested{});  // no pump yet: nothing to raise
  EXPECT_FALSE(f.shared->dtls_verified.load());
  handler(webrtc::DtlsVerdict{true, {}});
  EXPECT_TRUE(f.shared->dtls_verified.load());

  auto pump = std::make_shared<media::PumpShared>(640);
  pump->take_key_request();
  {
    std::lock_guard lock(f.shared->pump_mutex);
    f.shared->pump = pump;
  }
  handler(webrtc::KeyframeRequested{});
  EXPECT_TRUE(pump->take_key_request());
  // The link found under the pump's bitrate lowers it at once, never raises
  // it, and never under the lowest target.
  media::PumpSettings settings;
  settings.bitrate = 6'000'000;
  pump->set_settings(settings);
  for (const auto& [found, bitrate] : {std::pair{807'500.0, 807'500u}, std::pair{2e6, 807'500u},
                                       std::pair{100'000.0, media::PumpShared::kLowestBitrate}}) {
    handler(webrtc::LinkOver{found});
    EXPECT_EQ(pump->settings().bitrate, bitrate) << found;
  }
}

TEST(SessionCallbacks, ClosedQueuesAndAGoneSessionAreHarmless) {
  Fixture f;
  auto handler = make_peer_handler(f.shared, {});
  f.signals = {};
  f.events = {};
  take_pending_candidates(*f.shared);
  handler(webrtc::LocalCandidate{0, "candidate:x"});
  handler(webrtc::StateChanged{webrtc::PeerState::Failed});
  EXPECT_TRUE(f.shared->ended.load());
  f.shared.reset();  // the handler holds the session weakly
  handler(webrtc::StateChanged{webrtc::PeerState::Closed});
}
