// The bounded channel from the encoder thread to the track writer: one
// sender that never waits (a full channel refuses the sample) and one
// receiver that waits in a coroutine or, outside the runtime, on a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/select.hpp"

namespace tqv_core::media {

struct EncodedSample {
  std::vector<uint8_t> data;  // one Annex-B access unit
  std::chrono::steady_clock::time_point timestamp{};
};

enum class SendResult { Sent, Full, Closed };

namespace detail {
struct SampleChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<EncodedSample> items;
  std::size_t capacity = 4;
  bool sender = true;
  bool receiver = true;
  std::shared_ptr<async::Waker> waker;

  void wake(std::shared_ptr<async::Waker> w) {
    cv.notify_all();
    if (w) w->notify();
  }
};
}  // namespace detail

class SampleSender {
 public:
  SampleSender() = default;
  explicit SampleSender(std::shared_ptr<detail::SampleChannelState> s) : state_(std::move(s)) {}
  SampleSender(SampleSender&&) noexcept = default;
  SampleSender& operator=(SampleSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SampleSender() { close(); }

  // Never waits. On Full or Closed the sample is dropped.
  SendResult try_send(EncodedSample sample) {
    if (!state_) return SendResult::Closed;
    std::shared_ptr<async::Waker> w;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return SendResult::Closed;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(sample));
      w = state_->waker;
    }
    state_->wake(std::move(w));
    return SendResult::Sent;
  }

  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

  void close() {
    if (!state_) return;
    std::shared_ptr<async::Waker> w;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender = false;
      w = state_->waker;
    }
    state_->wake(std::move(w));
    state_.reset();
  }

 private:
  std::shared_ptr<detail::SampleChannelState> state_;
};

class SampleReceiver final : public async::Selectable {
 public:
  SampleReceiver() = default;
  explicit SampleReceiver(std::shared_ptr<detail::SampleChannelState> s) : state_(std::move(s)) {}
  SampleReceiver(SampleReceiver&&) noexcept = default;
  SampleReceiver& operator=(SampleReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SampleReceiver() override { close(); }

  // A sample; none when the sender is gone and nothing is left (closed), or,
  // with `empty` set, when nothing is there yet.
  std::optional<EncodedSample> try_recv(bool* empty = nullptr) {
    if (empty) *empty = false;
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take_locked(empty);
  }

  boost::asio::awaitable<std::optional<EncodedSample>> recv() {
    for (;;) {
      bool empty = false;
      auto s = try_recv(&empty);
      if (s || !empty) co_return s;
      co_await async::select(*this);
    }
  }

  // For a plain thread: waits up to `timeout`; `empty` tells a timeout from
  // a closed channel.
  std::optional<EncodedSample> recv_for(std::chrono::milliseconds timeout, bool* empty = nullptr) {
    if (empty) *empty = false;
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return !state_->items.empty() || !state_->sender; });
    return take_locked(empty);
  }

  bool ready() override {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || !state_->sender;
  }
  void subscribe(const std::shared_ptr<async::Waker>& w) override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker = w;
  }
  void unsubscribe(const std::shared_ptr<async::Waker>& w) override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->waker == w) state_->waker.reset();
  }

  void close() {
    if (!state_) return;
    std::deque<EncodedSample> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->waker.reset();
      dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  std::optional<EncodedSample> take_locked(bool* empty) {
    if (!state_->items.empty()) {
      EncodedSample s = std::move(state_->items.front());
      state_->items.pop_front();
      return s;
    }
    if (empty && state_->sender) *empty = true;
    return std::nullopt;
  }

  std::shared_ptr<detail::SampleChannelState> state_;
};

inline std::pair<SampleSender, SampleReceiver> make_sample_channel(std::size_t capacity = 4) {
  auto s = std::make_shared<detail::SampleChannelState>();
  s->capacity = capacity;
  return {SampleSender(s), SampleReceiver(s)};
}

}  // namespace tqv_core::media
