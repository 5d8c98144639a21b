// Wake-ups between threads and coroutines, and the interface every source of
// `select` implements.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#if !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING) || !defined(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
#error "asio's per-thread recycling must be off in every unit (see the top-level CMakeLists.txt)"
#endif

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tqv_core::async {

namespace asio = boost::asio;

class Waker;

namespace detail {
// Whether an execution context still takes work: false from the start of its
// shutdown on. Held by the wakers of coroutines waiting on that context.
struct ContextLife {
  std::recursive_mutex mutex;
  bool alive = true;
  // Wakers with a coroutine of this context parked in them. Locked before a
  // waker's own mutex.
  std::unordered_set<Waker*> parked;
  // While close_wakeups() drops the parked coroutines: the coroutines woken
  // meanwhile, left for it to drop on its own thread.
  bool dropping = false;
  std::vector<std::move_only_function<void(bool)>> woken;
};
}  // namespace detail

// A one-shot wake-up: the first notify() completes the pending wait(), or the
// next one at once. Any thread may notify; one coroutine waits. The waiting
// coroutine resumes on its own executor, never inside notify().
//
// A coroutine still parked here when its context closes is destroyed by
// close_wakeups(). Threads outside the runtime (the encoder, a capture, the
// WebRTC stack) may notify after that, while the context is torn down or
// after it is gone. A coroutine woken then is never resumed and never
// destroyed (its frame may hold executors of the gone context): it is kept
// aside for the rest of the process.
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
  // Out of the context's parked set, once the coroutine left this waker.
  void unpark(const std::shared_ptr<detail::ContextLife>& life);
  friend void close_wakeups(asio::execution_context& context);

  std::mutex mutex_;
  bool notified_ = false;
  Resume resume_;
  std::shared_ptr<detail::ContextLife> life_;
};

// From here on a wake-up of a coroutine waiting on `context` keeps it aside
// instead of posting it there; waits for a wake-up already posting. Then
// destroys, on the calling thread, the coroutines parked in wakers of
// `context` and those woken while it does so. Nothing may run the context
// any more: its owner calls it once its threads have ended, before the
// objects that the parked frames may still use go and before the context's
// shutdown begins (Runtime does).
//
// A parked coroutine's frame holds its waker (through a receiver, a select,
// a sleep) and the waker holds the frame, so nothing else ever frees them.
// With the context's threads gone no frame can be resumed or destroyed
// elsewhere, and each is taken out of its waker under the waker's lock, so
// each is destroyed once. A frame destroyed here may wake or drop others (a
// sender in it goes, a join handle's waiter learns the task ended): those are
// collected and destroyed one after another, never inside another's
// destructor.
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
