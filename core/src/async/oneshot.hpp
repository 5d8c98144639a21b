// One-shot reply: one value from one sender to one receiver. The receiver
// learns when the sender went away without sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <optional>

#include "async/queue.hpp"

namespace tqv_core::async {

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
  std::shared_ptr<Waker> waker;
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }

  // Sends the value; false when the receiver is gone or a value was sent.
  bool send(T value) { return finish(std::move(value)); }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto s = std::move(state_);
    std::shared_ptr<Waker> w;
    bool delivered = false;
    {
      std::lock_guard lock(s->mutex);
      s->sender = false;
      if (value && s->receiver) {
        s->value = std::move(value);
        delivered = true;
      }
      w = s->waker;
    }
    s->cv.notify_all();
    if (w) w->notify();
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver final : public Selectable {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() override { release(); }

  // The value, or Empty while the sender may still send, or Closed when the
  // sender went away without sending (or the value was taken already).
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == RecvError::Closed) co_return std::nullopt;
      co_await select(*this);
    }
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value() || !state_->sender; });
    return take_locked();
  }

  bool ready() override {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || !state_->sender;
  }
  void subscribe(const std::shared_ptr<Waker>& w) override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker = w;
  }
  void unsubscribe(const std::shared_ptr<Waker>& w) override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->waker == w) state_->waker.reset();
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      state_->sender = false;  // a second take sees Closed
      return v;
    }
    return std::unexpected(state_->sender ? RecvError::Empty : RecvError::Closed);
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->waker.reset();
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tqv_core::async
