// The clipboard exchange's handle over a real webrtcbin data channel, with a
// second webrtcbin as the viewer: while the viewer reads nothing, a sender
// that awaits each send stops with no more than the high-water mark (plus
// one message) queued, and goes on when the viewer reads again — woken by
// the stack's buffered-amount-low notice, or, for a handle that leaves the
// channel's events to another reader, by re-reading the amount.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "../webrtc/loopback_rig.hpp"
#include "async/runtime.hpp"
#include "clip/data_channel_handle.hpp"

namespace {

using namespace tqv_core;
using namespace std::chrono_literals;
using tqv_test::loopback::OpenChannel;
using Mode = clip::DataChannelHandle::Events;

constexpr int kMessages = 128;  // 8 MiB: more than the mark and the transport's own buffers

struct SendLog {
  std::mutex mutex;
  std::vector<std::uint64_t> amount_after;  // buffered amount right after each completed send
  std::optional<std::string> error;
  std::atomic<int> done{0};
};

boost::asio::awaitable<void> send_all(std::shared_ptr<clip::DataChannelHandle> handle, std::shared_ptr<SendLog> log) {
  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::uint8_t> message(webrtc::kMaxDataChannelMessage, static_cast<std::uint8_t>(i));
    auto sent = co_await handle->send_binary(std::move(message));
    const auto amount = handle->channel()->buffered_amount();
    std::lock_guard lock(log->mutex);
    if (!sent) {
      log->error = sent.error();
      co_return;
    }
    log->amount_after.push_back(amount);
    ++log->done;
  }
}

class DataChannelHandleFlow : public tqv_test::loopback::Suite<::testing::TestWithParam<Mode>> {};

TEST_P(DataChannelHandleFlow, SendsWaitAboveTheHighMarkUntilTheViewerReadsAgain) {
  OpenChannel pair("clip-bin");
  ASSERT_TRUE(pair.connected.host);
  ASSERT_TRUE(pair.channel);
  auto& viewer = pair.viewer;
  async::Runtime runtime;
  auto handle = clip::DataChannelHandle::create(pair.channel, std::make_shared<async::SteadyClock>(runtime.executor()),
                                                GetParam());

  viewer.stall(true);
  auto log = std::make_shared<SendLog>();
  auto task = async::spawn(runtime.executor(), send_all(handle, log), "sender");

  // The sender comes to a halt with more than the mark queued: no send
  // completes for half a second while the amount stays above it, and the
  // viewer has had nothing.
  bool halted = false;
  int last_done = -1;
  auto still_since = std::chrono::steady_clock::now();
  for (const auto limit = still_since + 30s; !halted && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(20ms);
    const int done = log->done.load();
    const bool above = handle->channel()->buffered_amount() > clip::kSendHighWater;
    if (done != last_done || !above) {
      last_done = done;
      still_since = std::chrono::steady_clock::now();
    }
    halted = above && std::chrono::steady_clock::now() - still_since >= 500ms;
  }
  ASSERT_TRUE(halted) << "sent " << log->done.load() << ", buffered " << handle->channel()->buffered_amount();
  EXPECT_LT(log->done.load(), kMessages);
  EXPECT_LE(handle->channel()->buffered_amount(), clip::kSendHighWater + webrtc::kMaxDataChannelMessage);
  EXPECT_EQ(viewer.binary_count(), 0u);
  EXPECT_FALSE(task.finished());

  // The viewer reads again: every send completes, each at or below the mark.
  viewer.stall(false);
  ASSERT_TRUE(task.wait_for(60s)) << "sent " << log->done.load();
  {
    std::lock_guard lock(log->mutex);
    EXPECT_FALSE(log->error) << *log->error;
    ASSERT_EQ(log->amount_after.size(), static_cast<std::size_t>(kMessages));
    for (const auto amount : log->amount_after) EXPECT_LE(amount, clip::kSendHighWater);
  }
  const auto got = viewer.wait_binaries(kMessages, 60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ((*got)[i].first, webrtc::kMaxDataChannelMessage);
    EXPECT_EQ((*got)[i].second, static_cast<std::uint8_t>(i)) << "message " << i << " out of order";
  }
  pair.connected.host->close();
  runtime.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Modes, DataChannelHandleFlow, ::testing::Values(Mode::Take, Mode::Leave),
                         [](const auto& info) { return info.param == Mode::Take ? "LowNotices" : "ReRead"; });

}  // namespace
