// A clip session on a real runtime with a manual clock, the fake platform's
// clipboard, and channels that record what would go to the viewer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "clip/clip_session.hpp"
#include "platform/fake/fake_platform.hpp"
#include "records/bin_msg.hpp"

namespace tqv_test {

namespace asio = boost::asio;
namespace clip = tqv_core::clip;
namespace async = tqv_core::async;
namespace records = tqv_core::records;
namespace platform = tqv_core::platform;
namespace host = tqv_core::host;

// Every message that would go to the viewer, in order. Each send yields to
// the executor first, so concurrent senders really interleave unless
// something keeps them apart.
class RecordingChannel : public clip::ChannelHandle {
 public:
  struct Frame {
    bool binary = false;
    std::string text;
    std::vector<std::uint8_t> data;
  };

  asio::awaitable<clip::SendResult> send_text(std::string text) override {
    co_await pause();
    co_return record(Frame{false, std::move(text), {}});
  }
  asio::awaitable<clip::SendResult> send_binary(std::vector<std::uint8_t> data) override {
    co_await pause();
    co_return record(Frame{true, {}, std::move(data)});
  }
  asio::awaitable<std::optional<clip::ChannelMessage>> next() override { co_return std::nullopt; }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The text frames as JSON values.
  std::vector<nlohmann::json> texts() const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames())
      if (!f.binary) out.push_back(nlohmann::json::parse(f.text));
    return out;
  }
  std::vector<nlohmann::json> texts_of(const std::string& tag) const {
    std::vector<nlohmann::json> out;
    for (auto& j : texts())
      if (j.value("t", "") == tag) out.push_back(j);
    return out;
  }
  // Sends from the n-th on (counting from 0) fail with this text.
  void fail_from(std::size_t n, std::string text) {
    std::lock_guard lock(mutex_);
    fail_from_ = n;
    fail_text_ = std::move(text);
  }
  // While held, sends wait (in real time) before they are recorded.
  void hold(bool on) { held_.store(on); }
  std::size_t sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  // Waits in real time until at least n sends have started.
  bool wait_sends(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (started_.load() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  asio::awaitable<void> pause() {
    started_.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    // Bounded: a test that forgets to release fails instead of hanging.
    for (int i = 0; held_.load() && i < 10000; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  clip::SendResult record(Frame f) {
    std::lock_guard lock(mutex_);
    const std::size_t n = sends_++;
    if (fail_from_ && n >= *fail_from_) return std::unexpected(fail_text_);
    frames_.push_back(std::move(f));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::size_t sends_ = 0;
  std::atomic<std::size_t> started_{0};
  std::optional<std::size_t> fail_from_;
  std::string fail_text_;
  std::atomic<bool> held_{false};
};

inline records::Perm perm_all() {
  records::Perm p;
  p.input = p.clipboard = p.files = p.files_from_host = true;
  return p;
}

struct ClipRig {
  async::Runtime rt{async::Runtime::Options{2, 2}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<platform::FakePlatform> platform = std::make_shared<platform::FakePlatform>();
  std::shared_ptr<clip::PermCell> perm = std::make_shared<clip::PermCell>();
  async::QueueReceiver<host::SessionEvent> events_rx;
  clip::ClipSessionPtr clip;
  std::shared_ptr<RecordingChannel> control = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingChannel> bin = std::make_shared<RecordingChannel>();

  // bin_channel takes the place of the recording "clip-bin" channel.
  explicit ClipRig(std::string session = "s-1", std::shared_ptr<RecordingChannel> bin_channel = nullptr) {
    if (bin_channel) bin = std::move(bin_channel);
    auto [tx, rx] = async::make_queue<host::SessionEvent>();
    events_rx = std::move(rx);
    clip = clip::ClipSession::create(std::move(session), platform, perm, std::move(tx),
                                     clip::ClipRuntime{&rt.blocking_pool(), clock});
    clip->set_control(control);
    clip->set_bin(bin);
  }
  ~ClipRig() { rt.shutdown(); }

  std::vector<host::TransferEvent> take_events() {
    std::vector<host::TransferEvent> out;
    while (auto ev = events_rx.try_recv()) {
      if (auto* t = std::get_if<host::TransferEvent>(&ev->body)) out.push_back(std::move(*t));
    }
    return out;
  }
};

// Runs a coroutine on the rig's runtime and waits for it.
template <typename T>
async::TaskValue<T> run(ClipRig& rig, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto h = async::spawn(rig.rt.executor(), std::move(task), "test");
  if (!h.wait_for(limit)) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the task still references the test's frame
  }
  EXPECT_TRUE(h.result().has_value());
  return std::move(*h.result());
}

}  // namespace tqv_test
