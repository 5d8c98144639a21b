// What the unbounded queue and the one-shot reply share: the state both ends
// hold, the wake-up of the one receiver, and the receiver itself. A queue
// keeps its items in a std::deque, a one-shot reply its value in a
// std::optional.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "async/select.hpp"

namespace tqv_core::async {

enum class RecvError { Empty, Closed };

namespace detail {

// Wakes the one receiver: a thread in recv_for on the condition variable, a
// coroutine in select through the waker it subscribed. The waker is read and
// changed under the state's mutex; wake() runs with the mutex released.
struct Waiter {
  std::condition_variable cv;
  std::shared_ptr<Waker> waker;

  void wake(const std::shared_ptr<Waker>& w) {
    cv.notify_all();
    if (w) w->notify();
  }
};

template <typename T>
bool has_item(const std::deque<T>& items) {
  return !items.empty();
}
template <typename T>
bool has_item(const std::optional<T>& value) {
  return value.has_value();
}

template <typename T>
T take_item(std::deque<T>& items, std::size_t& /*senders*/) {
  T v = std::move(items.front());
  items.pop_front();
  return v;
}
// A one-shot reply holds one value: once it is taken the reply is closed.
template <typename T>
T take_item(std::optional<T>& value, std::size_t& senders) {
  T v = std::move(*value);
  value.reset();
  senders = 0;
  return v;
}

template <typename Items>
struct ChannelState {
  std::mutex mutex;
  Waiter waiter;
  Items items;
  std::size_t senders = 1;
  bool receiver = true;

  bool ready_locked() const { return has_item(items) || senders == 0; }
};

// The receiving end. It can wait in a coroutine (recv, or select with the
// receiver as a source) or, on a thread outside the runtime, with recv_for.
template <typename T, typename Items>
class Receiver : public Selectable {
 public:
  using State = ChannelState<Items>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() override { release(); }

  // An item, or Empty while a sender may still send, or Closed once every
  // sender is gone and nothing is left (for a one-shot reply also once its
  // value was taken).
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // The next item; none once the channel is closed.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == RecvError::Closed) co_return std::nullopt;
      co_await select(*this);
    }
  }

  // Blocking form for threads outside the runtime; Empty after the timeout.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->waiter.cv.wait_for(lock, timeout, [&] { return state_->ready_locked(); });
    return take_locked();
  }

  bool ready() override {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->ready_locked();
  }
  void subscribe(const std::shared_ptr<Waker>& w) override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiter.waker = w;
  }
  void unsubscribe(const std::shared_ptr<Waker>& w) override {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->waiter.waker == w) state_->waiter.waker.reset();
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (has_item(state_->items)) return take_item(state_->items, state_->senders);
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  void release() {
    if (!state_) return;
    Items dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->waiter.waker.reset();
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

}  // namespace tqv_core::async
