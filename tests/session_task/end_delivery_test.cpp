// The end of a session closes the control channel and waits for the viewer's
// close before the connection goes, on a real webrtcbin pair: what was sent
// last arrives even while the viewer's network was held when the end began
// (a buffered amount of 0 only says the SCTP stack took the bytes, and a
// connection closed then loses what it still holds), and a viewer that never
// answers costs no more than the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../webrtc/loopback_rig.hpp"
#include "async/runtime.hpp"
#include "session/task/stream_state.hpp"

namespace {

using namespace tqv_core;
using namespace std::chrono_literals;
using tqv_test::loopback::OpenChannel;

constexpr int kMessages = 24;  // 1.5 MiB queued behind the held network

class EndDelivery : public tqv_test::loopback::Suite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.connected.host);
    ASSERT_TRUE(pair.channel);
  }
  OpenChannel pair{"control"};
  tqv_test::loopback::ViewerBin& viewer = pair.viewer;
  const webrtc::DataChannelPtr channel = pair.channel;
  async::Runtime runtime;
  async::SteadyClock clock{runtime.executor()};
  std::atomic<bool> gone{false};  // the connection closed or failed
};

TEST_F(EndDelivery, TheLastMessageArrivesBeforeTheConnectionCloses) {
  viewer.stall(true);
  for (int i = 0; i < kMessages; ++i) {
    const std::vector<std::uint8_t> message(webrtc::kMaxDataChannelMessage, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(channel->send_binary(message).has_value());
  }
  ASSERT_TRUE(channel->send_text("{\"t\":\"last\"}").has_value());
  auto closing = async::spawn(runtime.executor(),
                              session::close_when_delivered(clock, runtime.blocking_pool(), channel, 60s, gone), "close");

  // The viewer hears nothing while held, so the close cannot be complete.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(closing.finished());
  EXPECT_EQ(viewer.binary_count(), 0u);

  viewer.stall(false);
  ASSERT_TRUE(closing.wait_for(60s));
  EXPECT_TRUE(channel->is_closed());
  // The connection goes at once, as at the end of a session.
  pair.connected.host->close();
  EXPECT_TRUE(viewer.wait_received("{\"t\":\"last\"}", 5s));
  const auto got = viewer.wait_binaries(kMessages, 5s);
  ASSERT_TRUE(got.has_value()) << viewer.binary_count() << " of " << kMessages;
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ((*got)[i].second, static_cast<std::uint8_t>(i)) << "message " << i;

  // A channel already closed: nothing to wait for.
  const auto before = std::chrono::steady_clock::now();
  auto again = async::spawn(runtime.executor(),
                            session::close_when_delivered(clock, runtime.blocking_pool(), channel, 60s, gone), "again");
  ASSERT_TRUE(again.wait_for(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  runtime.shutdown();
}

TEST_F(EndDelivery, AViewerThatNeverAnswersCostsAtMostTheLimit) {
  viewer.stall(true);
  ASSERT_TRUE(channel->send_text("{\"t\":\"last\"}").has_value());
  const auto before = std::chrono::steady_clock::now();
  auto closing = async::spawn(runtime.executor(),
                              session::close_when_delivered(clock, runtime.blocking_pool(), channel, 400ms, gone),
                              "close");
  ASSERT_TRUE(closing.wait_for(10s));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(channel->is_closed());
  viewer.stall(false);
  pair.connected.host->close();
  runtime.shutdown();
}

// The viewer's page closes its connection right after a refusal arrives;
// when that close comes while the end already waits, the wait ends with it
// and not at the limit (a quit meanwhile found the session still ending).
TEST_F(EndDelivery, AConnectionThatGoesDuringTheWaitEndsIt) {
  viewer.stall(true);
  ASSERT_TRUE(channel->send_text("{\"t\":\"auth_denied\"}").has_value());
  auto closing = async::spawn(runtime.executor(),
                              session::close_when_delivered(clock, runtime.blocking_pool(), channel, 60s, gone),
                              "close");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closing.finished());
  const auto before = std::chrono::steady_clock::now();
  gone.store(true);
  ASSERT_TRUE(closing.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Gone before the end began: no wait at all.
  auto again = async::spawn(runtime.executor(),
                            session::close_when_delivered(clock, runtime.blocking_pool(), channel, 60s, gone), "again");
  ASSERT_TRUE(again.wait_for(1s));
  viewer.stall(false);
  pair.connected.host->close();
  runtime.shutdown();
}

}  // namespace
