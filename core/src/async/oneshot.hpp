// One-shot reply: one value from one sender to one receiver. The receiver
// learns when the sender went away without sending.
#pragma once

#include <utility>

#include "async/channel.hpp"

namespace tqv_core::async {

namespace detail {
template <typename T>
using OneShotState = ChannelState<std::optional<T>>;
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
      s->senders = 0;
      if (value && s->receiver) {
        s->items = std::move(value);
        delivered = true;
      }
      w = s->waiter.waker;
    }
    s->waiter.wake(w);
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The value, or Empty while the sender may still send, or Closed when the
// sender went away without sending (or the value was taken already).
template <typename T>
class OneShotReceiver final : public detail::Receiver<T, std::optional<T>> {
 public:
  using detail::Receiver<T, std::optional<T>>::Receiver;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tqv_core::async
