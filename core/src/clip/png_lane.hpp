// Clipboard pictures are decoded one at a time, in the order they come, on a
// thread of their own ("tqv-png"). A decoded picture may take 256 MiB and
// seconds of work: two at once would double both, and on the blocking pool
// they would hold up the commands' and the sessions' clipboard jobs.
//
// A job that decodes also hands the picture on (to the clipboard), so that
// only one decoded picture at a time is in flight. A job must not wait for
// another lane job (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "async/waker.hpp"

namespace tqv_core::clip {

class PngLane {
 public:
  PngLane();
  // Jobs not yet started are dropped (their callers are never resumed); the
  // running one finishes first.
  ~PngLane();
  PngLane(const PngLane&) = delete;
  PngLane& operator=(const PngLane&) = delete;

  // Runs f on the lane; the coroutine waits suspended, holding no thread.
  // An exception of f reaches the caller.
  template <typename F, typename R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run(F f) {
    struct State {
      async::Waker done;
      std::optional<async::TaskValue<R>> value;
      std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    post([state, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          state->value.emplace();
        } else {
          state->value.emplace(f());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      state->done.notify();
    });
    co_await state->done.wait();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
  }

  // The same for a caller on a thread that may block (the clipboard
  // package's readers, already on the blocking pool).
  template <typename F, typename R = std::invoke_result_t<F&>>
  R run_wait(F f) {
    if (std::this_thread::get_id() == thread_id_) return f();  // already our turn
    std::packaged_task<R()> task(std::move(f));
    std::future<R> result = task.get_future();
    post([task = std::move(task)]() mutable { task(); });
    return result.get();
  }

  // Jobs waiting or running.
  std::size_t pending() const;

 private:
  void post(std::move_only_function<void()> job);
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

// The one lane of the process: the host's sessions and the viewer windows'
// commands share it.
PngLane& png_lane();

}  // namespace tqv_core::clip
