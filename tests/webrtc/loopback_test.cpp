// The adapter against a second webrtcbin in the same process acting as the
// viewer: the DTLS certificate check, data channels and candidates. The
// browser tests under tests/e2e cover Chromium.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "loopback_rig.hpp"

namespace {

using namespace tqv_core;
using namespace std::chrono_literals;
using namespace tqv_test::loopback;

class Loopback : public Suite<> {};

TEST_F(Loopback, MatchingFingerprintVerifiesAndOpensChannels) {
  ViewerBin viewer;
  Events events;
  auto c = connect(viewer, events, [](std::string s) { return s; });
  ASSERT_TRUE(c.host);
  // The answer keeps the viewer's payload type and format.
  EXPECT_NE(c.answer.find("a=rtpmap:96 H264/90000"), std::string::npos) << c.answer;
  EXPECT_NE(c.answer.find("sendonly"), std::string::npos);

  const auto verdict = events.wait_for<webrtc::DtlsVerdict>();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->verified) << verdict->detail;
  EXPECT_EQ(c.host->dtls_check(), webrtc::DtlsCheck::Verified);

  const auto opened = events.wait_for<webrtc::DataChannelOpened>();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->channel->label(), "control");

  // Messages that came before the handler are kept for it; replies go back.
  ASSERT_TRUE(viewer.send("one"));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  opened->channel->set_handler([&](webrtc::ChannelEvent e) {
    if (auto* t = std::get_if<webrtc::ChannelText>(&e)) {
      std::lock_guard lock(m);
      got.push_back(t->text);
      cv.notify_all();
    }
  });
  ASSERT_TRUE(viewer.send("two"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() >= 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  }
  ASSERT_TRUE(opened->channel->send_text("pong").has_value());
  EXPECT_TRUE(viewer.wait_received("pong"));
  EXPECT_FALSE(opened->channel->send_text(std::string(webrtc::kMaxDataChannelMessage + 1, 'x')).has_value());

  // A burst of the largest messages drains with buffered-amount-low events.
  std::atomic<int> low{0};
  opened->channel->set_handler([&](webrtc::ChannelEvent e) {
    if (std::holds_alternative<webrtc::ChannelBufferedLow>(e)) ++low;
  });
  opened->channel->set_buffered_amount_low_threshold(webrtc::kMaxDataChannelMessage);
  const std::vector<std::uint8_t> big(webrtc::kMaxDataChannelMessage, 0x5a);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(opened->channel->send_binary(big).has_value());
  for (int i = 0; i < 400 && (low.load() == 0 || opened->channel->buffered_amount() > 0); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(low.load(), 0);
  EXPECT_EQ(opened->channel->buffered_amount(), 0u);

  const auto stats = c.host->stats();
  ASSERT_TRUE(stats.has_value()) << stats.error();
  const auto route = session::connection_route(*stats);
  ASSERT_TRUE(route.is_object());
  EXPECT_EQ(route["relay"], false);
  EXPECT_TRUE(route["local"].is_object());
  opened->channel->set_handler(nullptr);
  c.host->close();
}

TEST_F(Loopback, ReplacedFingerprintIsReportedAsMismatch) {
  ViewerBin viewer;
  Events events;
  // Same shape and algorithm, other bytes: what a man in the middle would send.
  auto c = connect(viewer, events, [](std::string s) {
    return std::regex_replace(s, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"),
                              "a=fingerprint:sha-256 "
                              "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  });
  ASSERT_TRUE(c.host);
  const auto verdict = events.wait_for<webrtc::DtlsVerdict>();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(verdict->verified);
  EXPECT_NE(verdict->detail.find("does not match"), std::string::npos) << verdict->detail;
  EXPECT_EQ(c.host->dtls_check(), webrtc::DtlsCheck::Failed);
  const auto failed = events.wait_for<webrtc::StateChanged>();
  // The first state change reported may be "connecting"; a failure must follow.
  ASSERT_TRUE(failed.has_value());
  for (int i = 0; i < 100 && c.host->state() != webrtc::PeerState::Failed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.host->state(), webrtc::PeerState::Failed);

  // Nothing of the viewer reaches the owner, and no frame leaves.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.count<webrtc::DataChannelOpened>(), 0);
  media::VideoSample sample;
  sample.data = {0, 0, 0, 1, 9, 0x10};
  const auto written = c.host->video_track()->write_sample(std::move(sample), 0x1234abcd, 96);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "not verified");
  c.host->close();
}

}  // namespace
