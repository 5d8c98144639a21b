/*
 * Keeps one running total of sent but unacknowledged bytes, with a record per blob to work out
 * what each acknowledgement takes off it. A sender awaits wait_for_room(), calls sent() before the
 * bytes go and finished() after the last. Whatever may let a waiter go on passes through
 * changed(), which raises version_; the waiter then looks at the whole state again. All of it is
 * guarded by mutex_.
 */
#include "clip/blob_window.hpp"

#include <algorithm>

#include "async/select.hpp"

namespace tqv_core::clip {

namespace asio = boost::asio;

// Ready once the window changed after the waiter last looked.
class BlobWindow::Changes final : public async::Selectable {
 public:
  Changes(BlobWindow& w, std::uint64_t seen) : w_(w), seen_(seen) {}
  bool ready() override {
    std::lock_guard lock(w_.mutex_);
    return w_.version_ != seen_;
  }
  void subscribe(const std::shared_ptr<async::Waker>& waker) override {
    std::lock_guard lock(w_.mutex_);
    w_.wakers_.push_back(waker);
  }
  void unsubscribe(const std::shared_ptr<async::Waker>& waker) override {
    std::lock_guard lock(w_.mutex_);
    std::erase(w_.wakers_, waker);
  }

 private:
  BlobWindow& w_;
  std::uint64_t seen_;
};

BlobWindow::BlobWindow(std::shared_ptr<async::Clock> clock, std::uint64_t limit)
    : clock_(std::move(clock)), limit_(limit) {}

// Releases the caller's lock, so guarded state must not be touched after the call. The wakers are
// notified from a copy, as unsubscribe() may alter the list once the lock is gone.
void BlobWindow::changed(std::unique_lock<std::mutex>& lock) {
  ++version_;
  auto wakers = wakers_;
  lock.unlock();
  for (auto& w : wakers) w->notify();
}

// No wake-up here: more bytes in flight can only take room away.
void BlobWindow::sent(std::uint32_t id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  blobs_[id].sent += bytes;
  in_flight_ += bytes;
}

void BlobWindow::acked(std::uint32_t id, std::uint64_t done) {
  std::unique_lock lock(mutex_);
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return;
  Blob& b = it->second;
  // With 100 sent and 60 acked, done = 250 is cut to 100 and frees 40. done = 50 returns below
  // without touching last_ack_, so a stale count does not put off the stall limit.
  const std::uint64_t now_acked = std::min(done, b.sent);
  if (now_acked <= b.acked) return;
  in_flight_ -= now_acked - b.acked;
  b.acked = now_acked;
  last_ack_ = clock_->now();
  if (b.finished && b.acked == b.sent) blobs_.erase(it);
  changed(lock);
}

void BlobWindow::finished(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return;
  if (it->second.acked == it->second.sent) {
    blobs_.erase(it);
  } else {
    it->second.finished = true;
  }
}

void BlobWindow::forget(std::uint32_t id) {
  std::unique_lock lock(mutex_);
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return;
  in_flight_ -= it->second.sent - it->second.acked;
  blobs_.erase(it);
  changed(lock);
}

void BlobWindow::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed(lock);
}

void BlobWindow::poke() {
  std::unique_lock lock(mutex_);
  changed(lock);
}

std::uint64_t BlobWindow::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

asio::awaitable<WindowWait> BlobWindow::wait_for_room(std::uint64_t next, const std::atomic<bool>* cancel) {
  const auto began = clock_->now();
  for (;;) {
    std::uint64_t seen = 0;
    async::Clock::time_point last{};
    {
      std::lock_guard lock(mutex_);
      // The zero case lets a piece larger than limit_ go alone; otherwise it could never fit.
      if (in_flight_ == 0 || in_flight_ + next <= limit_) co_return WindowWait::Room;
      if (closed_) co_return WindowWait::Closed;
      seen = version_;
      last = std::max(began, last_ack_);
    }
    // Read after the version: a cancel set from here on pokes a change.
    if (cancel && cancel->load()) co_return WindowWait::Cancelled;
    // Worked out anew on each pass, but only an acknowledgement moves it: a wait begun at 10 s
    // with the last one at 25 s gives up at 85 s, however often it is poked.
    const auto give_up = last + kAckStallLimit;
    if (clock_->now() >= give_up) co_return WindowWait::Stalled;
    Changes changes(*this, seen);
    async::Deadline deadline(*clock_, give_up);
    co_await async::select(changes, deadline);
  }
}

}  // namespace tqv_core::clip
