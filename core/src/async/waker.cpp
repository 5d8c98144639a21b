#include "async/waker.hpp"

#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace tqv_core::async {

namespace {

// Whether its context takes wake-ups. Closed by close_wakeups() or, at the
// latest, by its own shutdown.
class ContextLifeService final : public asio::execution_context::service {
 public:
  using key_type = ContextLifeService;
  static inline asio::execution_context::id id;

  explicit ContextLifeService(asio::execution_context& context)
      : asio::execution_context::service(context), life_(std::make_shared<detail::ContextLife>()) {}

  const std::shared_ptr<detail::ContextLife>& life() const { return life_; }

  void close() {
    std::lock_guard lock(life_->mutex);
    life_->alive = false;
  }

 private:
  void shutdown() override { close(); }

  std::shared_ptr<detail::ContextLife> life_;
};

// Coroutines whose context went before they could be resumed. Never freed:
// destroying one would run its frame's destructors against the gone context.
void keep_aside(std::move_only_function<void(bool)> resume) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::move_only_function<void(bool)>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(resume));
}

}  // namespace

void close_wakeups(asio::execution_context& context) { asio::use_service<ContextLifeService>(context).close(); }

void Waker::hand_to_context(Resume resume, std::shared_ptr<detail::ContextLife> life, bool run) {
  if (!resume) return;
  // Held while posting, so the context's shutdown waits for a post under way.
  std::unique_lock lock(life->mutex);
  if (life->alive) {
    resume(run);
    return;
  }
  lock.unlock();
  keep_aside(std::move(resume));
}

Waker::~Waker() {
  // A coroutine still waiting here is dropped on its own context, not on the
  // thread that let go of the last hold on this waker.
  if (resume_) hand_to_context(std::move(resume_), std::move(life_), false);
}

void Waker::notify() {
  Resume resume;
  std::shared_ptr<detail::ContextLife> life;
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
    resume = std::move(resume_);
    life = std::move(life_);
  }
  if (resume) hand_to_context(std::move(resume), std::move(life), true);
}

asio::awaitable<void> Waker::wait() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto& context = asio::query(executor, asio::execution::context);
        auto life = asio::use_service<ContextLifeService>(context).life();
        // Always resume through the handler's executor so notify() never runs
        // the coroutine on the notifier's stack.
        Resume resume = [h = std::move(handler)](bool run) mutable {
          if (run) {
            asio::post(std::move(h));
          } else {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [dropped = std::move(h)] {});
          }
        };
        std::unique_lock lock(mutex_);
        if (notified_) {
          lock.unlock();
          hand_to_context(std::move(resume), std::move(life), true);
          return;
        }
        resume_ = std::move(resume);
        life_ = std::move(life);
      },
      asio::use_awaitable);
}

}  // namespace tqv_core::async
