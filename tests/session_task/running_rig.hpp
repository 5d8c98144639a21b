// A running session without a network: the real loop's arms over a scripted
// peer link, a recording control channel, the fake platform, fake encoders
// and the manual clock, which the rig moves on whenever an arm sleeps.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "../media/fake_encoders.hpp"
#include "../media/fake_track.hpp"
#include "async/runtime.hpp"
#include "session/task/running.hpp"
#include "session_fixture.hpp"

namespace tqv_test {

struct PeerScript {
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> candidates;
  std::vector<std::uint8_t> payload_types;
  int closed = 0;
};

class ScriptedPeer final : public tqv_core::session::PeerLink {
 public:
  ScriptedPeer(std::shared_ptr<PeerScript> script, tqv_core::media::VideoTrackPtr track)
      : script_(std::move(script)), track_(std::move(track)) {}
  void add_remote_candidate(unsigned mline, std::string_view candidate) override {
    std::lock_guard lock(script_->mutex);
    script_->candidates.emplace_back(mline, std::string(candidate));
  }
  std::vector<std::uint8_t> sender_payload_types() override {
    std::lock_guard lock(script_->mutex);
    return script_->payload_types;
  }
  tqv_core::media::VideoTrackPtr video_track() override { return track_; }
  void close() override {
    std::lock_guard lock(script_->mutex);
    ++script_->closed;
  }

 private:
  std::shared_ptr<PeerScript> script_;
  tqv_core::media::VideoTrackPtr track_;
};

struct RunningRig {
  explicit RunningRig(std::shared_ptr<tqv_core::platform::FakePlatform> on = nullptr,
                      std::shared_ptr<tqv_core::async::Runtime> shared_runtime = nullptr)
      : runtime(shared_runtime ? std::move(shared_runtime) : std::make_shared<tqv_core::async::Runtime>()),
        f(std::move(on)) {
    rt.executor = runtime->executor();
    rt.blocking = &runtime->blocking_pool();
    rt.clock = f.clock;
    rt.pump_deps.encoders = encoders;
    rt.pump_deps.hw_allowed = false;
    tqv_core::session::H264Choice codec{"packetization-mode=1;profile-level-id=42e01f", 102, 0};
    running = std::make_unique<tqv_core::session::Running>(f.shared, rt, std::make_unique<ScriptedPeer>(peer, track),
                                                           codec, 1234, f.inbox_tx);
    running->set_control(control);
  }
  ~RunningRig() {
    if (!ended) end();
    // The encoder threads are not joined by the pump; one that ends after
    // the runtime would touch a runtime that is gone.
    for (const auto& p : pumps) EXPECT_TRUE(p->wait_encoder_exited(std::chrono::seconds(10)));
  }

  // Runs one arm to its end; the manual clock jumps to every deadline the
  // arm waits for. Returns whether the arm ends the session.
  bool handle(tqv_core::session::SessionMsg::Body body) {
    const bool ends = drive(running->handle(std::move(body)));
    if (const auto* pump = running->pump()) pumps.push_back(pump->shared());
    return ends;
  }
  // The whole loop over what the inbox holds, then the end sequence, as the
  // session task runs it.
  tqv_core::session::Running::Result run() {
    ended = true;
    auto [channels_tx, channels] = tqv_core::async::make_queue<tqv_core::webrtc::DataChannelPtr>();
    auto result = drive_any(running->run(f.inbox, channels));
    if (const auto* pump = running->pump()) pumps.push_back(pump->shared());
    return result;
  }
  void end() {
    ended = true;
    auto result = drive_any(running->end());
    EXPECT_TRUE(result);
  }

  // Simulated time the last arm waited.
  std::chrono::milliseconds waited{0};

  std::shared_ptr<tqv_core::async::Runtime> runtime;
  SessionFixture f;
  std::shared_ptr<FakePumpEncoders> encoders = std::make_shared<FakePumpEncoders>();
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  std::shared_ptr<PeerScript> peer = std::make_shared<PeerScript>();
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
  tqv_core::session::SessionRuntime rt;
  std::unique_ptr<tqv_core::session::Running> running;
  bool ended = false;
  std::vector<tqv_core::media::PumpSharedPtr> pumps;

 private:
  template <typename T>
  T drive_any(boost::asio::awaitable<T> task) {
    const auto start = f.clock->now();
    auto h = tqv_core::async::spawn(runtime->executor(), std::move(task), "arm");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!h.wait_for(std::chrono::milliseconds(2))) {
      if (auto next = f.clock->next_deadline()) f.clock->advance(std::max(*next - f.clock->now(), {}));
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the arm did not finish";
        return T{};
      }
    }
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->now() - start);
    auto& r = h.result();
    return r ? std::move(*r) : T{};
  }
  bool drive(boost::asio::awaitable<bool> task) { return drive_any(std::move(task)); }
};

}  // namespace tqv_test
