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

namespace detail {
// Whether an execution context still takes work: false from the start of its
// shutdown on. Held by the wakers of coroutines waiting on that context.
struct ContextLife {
  std::recursive_mutex mutex;
  bool alive = true;
};
}  // namespace detail

// A one-shot wake-up: the first notify() completes the pending wait(), or the
// next one at once. Any thread may notify; one coroutine waits. The waiting
// coroutine resumes on its own executor, never inside notify().
//
// Threads outside the runtime (the encoder, a capture, the WebRTC stack) may
// notify while the runtime's context shuts down or after it is gone. The
// waiting coroutine is then never resumed and never destroyed (its frame may
// hold executors of the gone context): it is kept aside for the rest of the
// process. See close_wakeups().
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();
  void notify();
  asio::awaitable<void> wait();

 private:
  // run: resume the coroutine; otherwise let it go on its own context.
  using Resume = std::move_only_function<void(bool run)>;
  static void hand_to_context(Resume resume, std::shared_ptr<detail::ContextLife> life, bool run);

  std::mutex mutex_;
  bool notified_ = false;
  Resume resume_;
  std::shared_ptr<detail::ContextLife> life_;
};

// From here on a wake-up of a coroutine waiting on `context` keeps it aside
// instead of posting it there; waits for a wake-up already posting. The owner
// of a context calls it before the context's shutdown begins (Runtime does).
// Without that call a context is closed only when the wakers' own service of
// it shuts down, and asio shuts services down newest first: a service made
// after the first wait (a strand's, a socket's) is shut down before that, and
// a wake-up posting into it meanwhile destroys the coroutine on the waking
// thread.
void close_wakeups(asio::execution_context& context);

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
