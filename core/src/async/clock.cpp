/*
 * Delivers wake-ups at a point in time, from Asio timers or from a clock moved by hand, and builds
 * sleeping on them. A sleep awaits select on a Deadline, which registers a waker with its clock
 * through wake_at and withdraws it through cancel_wake. Both clocks keep pending wake-ups in a map
 * by id under a mutex, and notify wakers after releasing it. Ids count upwards, so cancelling one
 * that has already fired finds nothing and has no effect.
 */
#include "async/clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tqv_core::async {

// ---- SteadyClock

struct SteadyClock::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
};

SteadyClock::SteadyClock(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

SteadyClock::~SteadyClock() {
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    timers.swap(impl_->timers);
  }
  for (auto& [id, t] : timers) t->cancel();
}

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t SteadyClock::wake_at(time_point at, std::shared_ptr<Waker> waker) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->executor, at);
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->next_id++;
    impl_->timers.emplace(id, timer);
  }
  // The handler may run after the clock is gone, so it holds Impl weakly and touches the map only
  // if Impl still exists.
  std::weak_ptr<Impl> weak = impl_;
  timer->async_wait([weak, id, waker = std::move(waker)](const boost::system::error_code& ec) {
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mutex);
      impl->timers.erase(id);
    }
    if (!ec) waker->notify();
  });
  return id;
}

void SteadyClock::cancel_wake(std::uint64_t id) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    timer = std::move(it->second);
    impl_->timers.erase(it);
  }
  // This does not stop a handler already queued with success, so a late notification can still
  // arrive.
  timer->cancel();
}

// ---- ManualClock

ManualClock::ManualClock() : now_(time_point{} + std::chrono::hours(1)) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::uint64_t ManualClock::wake_at(time_point at, std::shared_ptr<Waker> waker) {
  std::uint64_t id;
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // A time already reached notifies at once and leaves no entry, so it is not counted as a
    // sleeper.
    due = at <= now_;
    if (!due) entries_.emplace(id, Entry{at, waker});
  }
  cv_.notify_all();
  if (due) waker->notify();
  return id;
}

void ManualClock::cancel_wake(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  cv_.notify_all();
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<Waker>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    // Entries are visited by id, not by time: on advance(10s), id 1 due after 5s is notified
    // before id 2 due after 2s.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.at <= now_) {
        due.push_back(std::move(it->second.waker));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  cv_.notify_all();
  for (auto& w : due) w->notify();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<time_point> best;
  for (auto& [id, e] : entries_)
    if (!best || e.at < *best) best = e.at;
  return best;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, real_timeout, [&] { return entries_.size() >= count; });
}

bool ManualClock::wait_for_deadline(time_point at, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, real_timeout, [&] {
    // Repeats the search of next_deadline(), which would lock the mutex already held here. With no
    // entries best is empty and does not equal at.
    std::optional<time_point> best;
    for (auto& [id, e] : entries_)
      if (!best || e.at < *best) best = e.at;
    return best == at;
  });
}

// ---- Deadline

Deadline::~Deadline() {
  if (wake_) clock_.cancel_wake(*wake_);
}

bool Deadline::ready() { return clock_.now() >= at_; }

void Deadline::subscribe(const std::shared_ptr<Waker>& waker) {
  // Drops the earlier wake-up, so at most one is pending. reset() leaves a pending one at its old
  // time; the new time is registered here.
  if (wake_) clock_.cancel_wake(*wake_);
  wake_ = clock_.wake_at(at_, waker);
}

void Deadline::unsubscribe(const std::shared_ptr<Waker>&) {
  if (wake_) clock_.cancel_wake(*wake_);
  wake_.reset();
}

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point at) {
  Deadline d(clock, at);
  co_await select(d);
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
  // The awaitable starts lazily, so the delay counts from when it is awaited, not from the call.
  co_await sleep_until(clock, clock.now() + d);
}

}  // namespace tqv_core::async
