// Unbounded many-producer, one-consumer queue. Senders never wait; a send
// into a queue whose receiver is gone drops the value and returns false. The
// queue is closed for the receiver once every sender is gone and the items
// left have been taken. The receiver can wait in a coroutine (recv, or
// select with the receiver as a source) or, on a thread outside the runtime,
// with recv_for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <optional>
#include <utility>

#include "async/select.hpp"

namespace tqv_core::async {

enum class RecvError { Empty, Closed };

namespace detail {

template <typename T>
struct QueueState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver = true;
  std::shared_ptr<Waker> waker;

  // Called with the lock released.
  void wake(std::shared_ptr<Waker> w) {
    cv.notify_all();
    if (w) w->notify();
  }
};

}  // namespace detail

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  QueueSender(const QueueSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept = default;
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // False (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return false;
      state_->items.push_back(std::move(value));
      w = state_->waker;
    }
    state_->wake(std::move(w));
    return true;
  }

  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

 private:
  void release() {
    if (!state_) return;
    std::shared_ptr<Waker> w;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) w = state_->waker;
    }
    if (last) state_->wake(std::move(w));
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver final : public Selectable {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~QueueReceiver() override { release(); }

  // An item, or Empty, or Closed (every sender gone and nothing left).
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // The next item; none once the queue is closed.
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
    state_->cv.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked();
  }

  bool ready() override {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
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
    if (!state_->items.empty()) {
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      return v;
    }
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->waker.reset();
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace tqv_core::async
