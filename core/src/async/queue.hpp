// Unbounded many-producer, one-consumer queue. Senders never wait; a send
// into a queue whose receiver is gone drops the value and returns false. The
// queue is closed for the receiver once every sender is gone and the items
// left have been taken. The receiver can wait in a coroutine (recv, or
// select with the receiver as a source) or, on a thread outside the runtime,
// with recv_for.
#pragma once

#include <utility>

#include "async/channel.hpp"

namespace tqv_core::async {

namespace detail {
template <typename T>
using QueueState = ChannelState<std::deque<T>>;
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
      w = state_->waiter.waker;
    }
    state_->waiter.wake(w);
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
      if (last) w = state_->waiter.waker;
    }
    if (last) state_->waiter.wake(w);
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver final : public detail::Receiver<T, std::deque<T>> {
 public:
  using detail::Receiver<T, std::deque<T>>::Receiver;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace tqv_core::async
