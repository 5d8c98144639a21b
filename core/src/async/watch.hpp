// Single-value broadcast: one sender holds the current value, any number of
// receivers read it and wait for changes. A receiver counts a change when the
// value was set after it last looked, or when the sender went away. Values
// are copied out; keep T small or shared.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "async/select.hpp"

namespace tqv_core::async {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool sender = true;
  std::vector<std::shared_ptr<Waker>> wakers;

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto ws = wakers;
    lock.unlock();
    cv.notify_all();
    for (auto& w : ws) w->notify();
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver final : public Selectable {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      state_ = o.state_;
      seen_ = o.seen_;
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T get_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_ || !state_->sender;
  }
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender;
  }

  // Waits for a change and marks it seen: true for a new value, false when
  // the sender is gone.
  asio::awaitable<bool> changed() {
    co_await select(*this);
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    co_return state_->sender;
  }

  bool ready() override { return has_changed(); }
  void subscribe(const std::shared_ptr<Waker>& w) override {
    std::lock_guard lock(state_->mutex);
    state_->wakers.push_back(w);
  }
  void unsubscribe(const std::shared_ptr<Waker>& w) override {
    std::lock_guard lock(state_->mutex);
    auto& ws = state_->wakers;
    ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value; every receiver sees a change.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock);
  }
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A new receiver; the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender = false;
    state_->wake_all(lock);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace tqv_core::async
