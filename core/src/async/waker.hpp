// Wake-ups between threads and coroutines, and the interface every source of
// `select` implements.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#if !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING) || !defined(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
#error "asio's per-thread recycling must be off in every unit (see the top-level CMakeLists.txt)"
#endif

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tqv_core::async {

namespace asio = boost::asio;

// A one-shot wake-up: the first notify() completes the pending wait(), or the
// next one at once. Any thread may notify; one coroutine waits. The waiting
// coroutine resumes on its own executor, never inside notify().
class Waker {
 public:
  void notify();
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool notified_ = false;
  std::move_only_function<void()> resume_;
};

// A source that `select` can wait on. ready() must not block; a source that
// may have become ready notifies every subscribed waker (spurious wake-ups
// are allowed, lost ones are not).
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual bool ready() = 0;
  virtual void subscribe(const std::shared_ptr<Waker>& waker) = 0;
  virtual void unsubscribe(const std::shared_ptr<Waker>& waker) = 0;
};

}  // namespace tqv_core::async
