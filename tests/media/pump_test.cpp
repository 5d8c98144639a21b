/*
 * Runs the pump from captured frame to written sample on a fake platform, fake encoders and a
 * recording track, then tests its parts alone. PumpShared is the state the threads share: a
 * one-frame slot, a key request, a stop signal and statistics. Captures fill the slot, the encoder
 * thread empties it, and samples go through a bounded channel to a writer task on the runtime. The
 * fixture tests drop the pump first and then wait for the encoder thread to exit, before the
 * objects it uses are destroyed.
 */
#include "media/pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "async/runtime.hpp"
#include "fake_encoders.hpp"
#include "fake_track.hpp"
#include "media/track_writer.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core::media;
using namespace std::chrono_literals;
using tqv_core::platform::FakePlatform;

namespace {

I420Frame frame_of(uint64_t w, uint64_t h, uint8_t fill = 50) {
  I420Frame f;
  f.width = w;
  f.height = h;
  // I420 is a full-size luma plane plus two quarter-size chroma planes: 64x48 gives 3072 + 1536 =
  // 4608 bytes. One fill value throughout lets data[0] identify the frame.
  f.data.assign(w * h * 3 / 2, fill);
  f.captured = std::chrono::steady_clock::now();
  return f;
}

// Counts this process's live threads through Linux procfs. The kernel keeps at most 15 characters
// of a thread name, so a longer one would never match. A thread that ends before its entry is
// opened leaves the line empty and is not counted.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

class PumpTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the writer task runs on it.
  tqv_core::async::Runtime rt;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  PumpSharedPtr shared = std::make_shared<PumpShared>(1280);
  std::shared_ptr<tqv_test::RecordingTrack> track = std::make_shared<tqv_test::RecordingTrack>();
  std::shared_ptr<tqv_test::FakePumpEncoders> enc = std::make_shared<tqv_test::FakePumpEncoders>();

  // Pumps are dropped at the end of each test; their threads end soon after.
  void TearDown() override { EXPECT_TRUE(shared->wait_encoder_exited(10s)); }

  std::unique_ptr<Pump> start() {
    auto p = Pump::start(platform, shared, track, 0x1234, 102, H264Profile::ConstrainedBaseline, rt.executor(),
                         PumpDeps{.encoders = enc, .now = {}, .hw_allowed = true});
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
};

}  // namespace

TEST(PumpShared, SlotKeepsOnlyTheNewestFrame) {
  PumpShared shared(640);
  EXPECT_EQ(shared.settings(), (PumpSettings{.max_qp_on = 0, .max_qp = 0, .bitrate = 6'000'000, .fps = 30,
                                             .capture_width = 640, .software_only = false, .refine = false}));
  shared.deliver(frame_of(64, 48, 1));
  shared.deliver(frame_of(64, 48, 2));
  EXPECT_EQ(shared.stats().captured, 2u);
  // Both deliveries count as captured and as wake-ups, although the second replaced the first in
  // the slot.
  EXPECT_EQ(shared.wake_count(), 2u);
  auto f = shared.take_frame(10ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data[0], 2);
  // Taking a frame empties the slot, so this call times out with nothing.
  EXPECT_FALSE(shared.take_frame(1ms));

  shared.with_stats([](PumpStats& s) {
    s.qp_min = 20;
    s.qp_max = 30;
  });
  // Returns the old QP range and clears it in one step, so the next reading covers a new period.
  auto read = shared.read_stats_and_clear_qp();
  EXPECT_EQ(read.qp_min, 20);
  EXPECT_FALSE(shared.stats().qp_min.has_value());
  EXPECT_FALSE(shared.stats().qp_max.has_value());
}

TEST(PumpShared, StopEndsAWaitAtOnce) {
  PumpShared shared(640);
  std::thread waiter([&] {
    // The loop rechecks the stop flag after each wait. If the stop did not wake take_frame, the
    // join would last about 10 s and miss the 5 s limit.
    for (int i = 0; i < 100000 && !shared.stopped(); ++i) shared.take_frame(10s);
  });
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  shared.request_stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // generous: not 10 s
}

// The encoder thread sleeps until its next timer; a key request (the viewer
// asking, a new capture) must not wait for that.
TEST(PumpShared, KeyRequestEndsAWaitAtOnce) {
  PumpShared shared(640);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    (void)shared.take_frame(10s);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  shared.request_key();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // generous: not 10 s
  EXPECT_TRUE(woke);
  // Waking up does not use up the request; it stands until take_key_request.
  EXPECT_TRUE(shared.key_wanted());
}

TEST_F(PumpTest, CapturesRestartAndEveryNewCaptureWantsAKeyFrame) {
  auto pump = start();
  pump->set_display(2);
  pump->set_capture_width(1024);
  ASSERT_TRUE(pump->start_capture());
  EXPECT_TRUE(shared->key_wanted());
  // Clears the request from the first start, so the next check can only see one made by the
  // restart.
  shared->take_key_request();
  ASSERT_TRUE(pump->start_capture());
  EXPECT_TRUE(shared->key_wanted());
  auto caps = platform->captures();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_TRUE(caps[0]->stopped());
  EXPECT_FALSE(caps[1]->stopped());
  EXPECT_EQ(caps[1]->display(), 2u);
  EXPECT_EQ(caps[1]->fps(), 60u);
  EXPECT_EQ(caps[1]->max_width(), 1024u);

  platform->set_start_capture_error(std::string("brak ekranu 2"));
  shared->take_key_request();
  auto failed = pump->start_capture();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "brak ekranu 2");
  EXPECT_EQ(pump->last_error(), "brak ekranu 2");
  EXPECT_EQ(pump->capture(), nullptr);
  // The old capture is stopped even when its replacement fails to start, and no key frame is
  // requested.
  EXPECT_TRUE(caps[1]->stopped());
  EXPECT_FALSE(shared->key_wanted());

  platform->set_start_capture_error(std::nullopt);
  ASSERT_TRUE(pump->start_capture());
  EXPECT_FALSE(pump->last_error().has_value());
}

TEST_F(PumpTest, FramesFlowToTheTrack) {
  auto pump = start();
  ASSERT_TRUE(pump->start_capture());
  auto cap = platform->last_capture();
  for (int i = 0; i < 3; ++i) {
    cap->deliver(frame_of(64, 48));
    // Waits for the write before delivering again, because the slot would otherwise drop a frame
    // that had not been taken yet.
    ASSERT_TRUE(track->wait_written(i + 1, 10s)) << i;
  }
  auto w = track->written();
  EXPECT_EQ(w[0].ssrc, 0x1234u);
  EXPECT_EQ(w[0].payload_type, 102);
  EXPECT_EQ(w[0].sample.duration, 33ms);
  // The writer books a sample just after the track has taken it.
  for (int i = 0; i < 1000 && shared->stats().written < 3; ++i) std::this_thread::sleep_for(10ms);
  auto st = shared->stats();
  EXPECT_EQ(st.captured, 3u);
  EXPECT_GE(st.written, 3u);  // a still-screen boost may follow
  EXPECT_EQ(st.encoder, "mediafoundation");
  // The first encode is forced to a key frame, following the request made by start_capture.
  EXPECT_EQ(enc->log->encodes_copy()[0].force, true);
}

TEST_F(PumpTest, DroppingThePumpEndsTheEncoderThreadAndTheWriter) {
  auto pump = start();
  ASSERT_TRUE(pump->start_capture());
  auto cap = platform->last_capture();
  // The encoder thread names itself once it runs (then waits for a frame).
  for (int i = 0; i < 1000 && threads_named("tqv-encoder") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(threads_named("tqv-encoder"), 1);
  // Taken out of the pump so that its end can still be awaited once the pump is gone.
  auto writer = std::move(pump->writer());
  pump.reset();
  EXPECT_TRUE(cap->stopped());
  EXPECT_TRUE(shared->wait_encoder_exited(5s));
  EXPECT_TRUE(writer.wait_for(5s));
  EXPECT_EQ(enc->log->encode_count(), 0u);
  // The exit signal can come slightly before the thread leaves procfs, so this polls for up to 5
  // s.
  for (int i = 0; i < 500 && threads_named("tqv-encoder") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("tqv-encoder"), 0);
}

TEST(TrackWriter, DurationsFollowTheTimestamps) {
  SampleTiming timing;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_EQ(timing.next(t0 + 500ms), 33ms);  // the first, whatever its time
  SampleTiming t;
  EXPECT_EQ(t.next(t0), 33ms);
  EXPECT_EQ(t.next(t0 + 33ms), 33ms);
  EXPECT_EQ(t.next(t0 + 100ms), 67ms);
  // A step backwards gives zero but still becomes the new reference: the next duration is 95 - 90
  // = 5 ms, not measured from 100.
  EXPECT_EQ(t.next(t0 + 90ms), 0ms);  // earlier than the previous one
  EXPECT_EQ(t.next(t0 + 95ms), 5ms);
}

TEST(TrackWriter, FailedWritesAreLoggedAndCountedNowhere) {
  tqv_test::LogCapture logs;
  tqv_core::async::Runtime rt;
  auto track = std::make_shared<tqv_test::RecordingTrack>();
  // Call numbers start at zero, so the second of the three writes fails.
  track->fail_calls = {1};
  auto shared = std::make_shared<PumpShared>(640);
  auto [tx, rx] = make_sample_channel(4);
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  std::atomic<int64_t> now_ms{0};
  MonoNow now = [&] { return t0 + std::chrono::milliseconds(now_ms.load()); };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send({std::vector<uint8_t>{1, 2, uint8_t(i)}, t0 + i * 10ms}), SendResult::Sent);
  // Set before the writer starts, so all latencies are measured against 25 ms.
  now_ms = 25;
  tx.close();  // the encoder thread has ended: what is left is still written
  auto writer = tqv_core::async::spawn(rt.executor(), pump_track_writer(std::move(rx), track, shared, 7, 96, now),
                                       "writer");
  ASSERT_TRUE(writer.wait_for(10s));
  auto w = track->written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].sample.data, (std::vector<uint8_t>{1, 2, 0}));
  EXPECT_EQ(w[1].sample.data, (std::vector<uint8_t>{1, 2, 2}));
  EXPECT_EQ(w[1].sample.duration, 10ms);  // timing still follows the failed one
  auto st = shared->stats();
  EXPECT_EQ(st.written, 2u);
  // Samples stamped 0 and 20 ms, written at 25 ms, add 25 + 5 ms. The failed one, stamped 10 ms,
  // would have added another 15.
  EXPECT_EQ(st.latency_us, 25'000u + 5'000u);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Debug, "zapis probki: boom"), 1u);
}

TEST(SampleChannel, SenderNeverWaits) {
  auto [tx, rx] = make_sample_channel(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.try_send({}), SendResult::Sent);
  EXPECT_EQ(tx.try_send({}), SendResult::Full);
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_EQ(tx.try_send({}), SendResult::Sent);
  rx.close();
  EXPECT_TRUE(tx.closed());
  // The queue was full again before the close, yet the sender is told Closed, not Full.
  EXPECT_EQ(tx.try_send({}), SendResult::Closed);
}
