#include "async/waker.hpp"

namespace tqv_core::async {

void Waker::notify() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
    resume = std::move(resume_);
  }
  if (resume) resume();
}

asio::awaitable<void> Waker::wait() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        // Always resume through the handler's executor so notify() never runs
        // the coroutine on the notifier's stack.
        auto resume = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
        std::unique_lock lock(mutex_);
        if (notified_) {
          lock.unlock();
          resume();
          return;
        }
        resume_ = std::move(resume);
      },
      asio::use_awaitable);
}

}  // namespace tqv_core::async
