// The process's asynchronous runtime: one io_context run by several threads,
// a separate pool for blocking work, a real clock, and spawn() that hands
// back a handle to wait for the task. Tasks end through their own channels
// (a closed queue, a stop watch); the runtime does not cancel them.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/clock.hpp"
#include "async/oneshot.hpp"
#include "async/waker.hpp"
#include "log/log.hpp"

namespace tqv_core::async {

class Runtime {
 public:
  struct Options {
    unsigned threads = 0;           // 0: the number of processors, at least 2
    unsigned blocking_threads = 4;  // the blocking pool
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  // A strand on the runtime: coroutines spawned on it never run in parallel.
  asio::any_io_executor make_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  Clock& clock() { return clock_; }

  // Stops the loop and joins its threads. Tasks still suspended are dropped
  // here, on the calling thread, while the blocking pool is still whole.
  void shutdown();

 private:
  // The loop's context, which drops its pending work when the runtime shuts
  // down (the tasks parked on timers and sockets among it). Its wake-ups
  // close first, before asio shuts down any of its services (newest first).
  // Closed any later, a late wake-up could post into a service already shut
  // down, such as the strand the signalling client makes after the first
  // wait, and that destroys the waiting task on the waking thread (an
  // encoder's or GStreamer's) while this context is torn down. A closing
  // service made first would be shut down last, with every other service
  // down already. The context's own end shuts the services down again,
  // which does nothing more.
  class Context : public asio::io_context {
   public:
    void drop_pending() {
      close_wakeups(*this);
      shutdown();
    }
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  SteadyClock clock_;
  std::vector<std::thread> threads_;
};

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The handle of a spawned task. join() in a coroutine, wait_for() on a plain
// thread; the value is none when the task ended with an exception (logged).
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(OneShotReceiver<TaskValue<T>> rx) : rx_(std::move(rx)) {}

  asio::awaitable<std::optional<TaskValue<T>>> join() {
    if (!done_) {
      result_ = co_await rx_.recv();
      done_ = true;
    }
    co_return std::move(result_);
  }

  // True once the task has ended.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    if (done_) return true;
    auto r = rx_.recv_for(timeout);
    if (!r && r.error() == RecvError::Empty) return false;
    done_ = true;
    if (r) result_ = std::move(*r);
    return true;
  }
  bool finished() { return wait_for(std::chrono::seconds(0)); }
  // The task's value after wait_for() returned true.
  std::optional<TaskValue<T>>& result() { return result_; }

  // Lets a coroutine select on the task's end.
  Selectable& source() { return rx_; }

 private:
  OneShotReceiver<TaskValue<T>> rx_;
  bool done_ = false;
  std::optional<TaskValue<T>> result_;
};

namespace detail {

template <typename T>
asio::awaitable<void> run_task(asio::awaitable<T> task, OneShotSender<TaskValue<T>> done, std::string name) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.send(std::monostate{});
    } else {
      done.send(co_await std::move(task));
    }
  } catch (const std::exception& e) {
    TQV_ERROR("tqv_core::async", "zadanie {}: wyjatek: {}", name, e.what());
  } catch (...) {
    TQV_ERROR("tqv_core::async", "zadanie {}: nieznany wyjatek", name);
  }
}

}  // namespace detail

// Starts the task on the executor. An exception that leaves the task is a
// programming fault: it is logged at error level with the task's name.
template <typename T>
JoinHandle<T> spawn(asio::any_io_executor executor, asio::awaitable<T> task, std::string name) {
  auto [tx, rx] = make_oneshot<TaskValue<T>>();
  asio::co_spawn(executor, detail::run_task<T>(std::move(task), std::move(tx), std::move(name)),
                 asio::detached);
  return JoinHandle<T>(std::move(rx));
}

// Runs a blocking function on the pool and resumes the caller on its own
// executor with the result. Exceptions are passed to the caller.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F f) {
  std::optional<TaskValue<R>> out;
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        asio::post(pool, [&, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace tqv_core::async
