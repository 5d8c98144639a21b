// A lock for coroutines: one holder at a time, and a task that waits for it
// is suspended instead of blocking its thread. Waiters get the lock in the
// order they asked for it. Unlike a std::mutex it may be held across
// co_await; that is what it is for.
//
//   auto guard = co_await lock.lock();   // released when guard goes
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "async/waker.hpp"

namespace tqv_core::async {

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return lock_ != nullptr; }
    void release() {
      if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  asio::awaitable<Guard> lock() {
    auto waker = std::make_shared<Waker>();
    {
      std::lock_guard g(mutex_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waker);
    }
    // unlock() hands the lock over to us before it wakes us.
    co_await waker->wait();
    co_return Guard(this);
  }

  // Without waiting: a guard that owns the lock, or an empty one.
  Guard try_lock() {
    std::lock_guard g(mutex_);
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::shared_ptr<Waker> next;
    {
      std::lock_guard g(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->notify();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waker>> waiters_;
};

}  // namespace tqv_core::async
