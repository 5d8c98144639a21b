// The clock seam: every timer of the core asks a Clock, so tests can replace
// minutes of waiting with a ManualClock that they advance by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "async/select.hpp"

namespace tqv_core::async {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time.
  virtual time_point now() const = 0;
  // Notifies the waker once at or after `at` unless cancelled first. Returns
  // an id for cancel_wake.
  virtual std::uint64_t wake_at(time_point at, std::shared_ptr<Waker> waker) = 0;
  virtual void cancel_wake(std::uint64_t id) = 0;
};

// Real time, with Asio timers on the given executor.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(asio::any_io_executor executor);
  ~SteadyClock() override;
  time_point now() const override;
  std::uint64_t wake_at(time_point at, std::shared_ptr<Waker> waker) override;
  void cancel_wake(std::uint64_t id) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Time that moves only when a test advances it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  std::uint64_t wake_at(time_point at, std::shared_ptr<Waker> waker) override;
  void cancel_wake(std::uint64_t id) override;

  // Moves time forward and wakes every sleeper that is due.
  void advance(duration d);
  // Pending wake-ups (a task waiting on a deadline holds one).
  std::size_t sleepers() const;
  std::optional<time_point> next_deadline() const;
  // Blocks the calling (test) thread, in real time, until at least `count`
  // wake-ups are pending; false on timeout.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // Like wait_for_sleepers, until the earliest pending wake-up is exactly `at`.
  bool wait_for_deadline(time_point at,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  struct Entry {
    time_point at;
    std::shared_ptr<Waker> waker;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  time_point now_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// A point in time as a select source: ready from `at` on.
class Deadline final : public Selectable {
 public:
  Deadline(Clock& clock, Clock::time_point at) : clock_(clock), at_(at) {}
  ~Deadline() override;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  Clock::time_point at() const { return at_; }
  void reset(Clock::time_point at) { at_ = at; }

  bool ready() override;
  void subscribe(const std::shared_ptr<Waker>& waker) override;
  void unsubscribe(const std::shared_ptr<Waker>& waker) override;

 private:
  Clock& clock_;
  Clock::time_point at_;
  std::optional<std::uint64_t> wake_;
};

// A periodic tick as a select source: the first tick one period after
// construction (or at `first`), then every period. Ticks missed while the
// owner was busy are delivered one after another (each consume() moves one
// period on).
class Interval final : public Selectable {
 public:
  Interval(Clock& clock, Clock::duration period)
      : clock_(clock), period_(period), next_(clock, clock.now() + period) {}
  Interval(Clock& clock, Clock::duration period, Clock::time_point first)
      : clock_(clock), period_(period), next_(clock, first) {}
  // Takes the current tick.
  void consume() { next_.reset(next_.at() + period_); }
  // The next tick comes at once and the period runs on from now.
  void reset() { next_.reset(clock_.now()); }
  // The next tick comes at `at` and the period runs on from there.
  void reset_at(Clock::time_point at) { next_.reset(at); }
  Clock::time_point next() const { return next_.at(); }

  bool ready() override { return next_.ready(); }
  void subscribe(const std::shared_ptr<Waker>& w) override { next_.subscribe(w); }
  void unsubscribe(const std::shared_ptr<Waker>& w) override { next_.unsubscribe(w); }

 private:
  Clock& clock_;
  Clock::duration period_;
  Deadline next_;
};

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point at);
asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d);

}  // namespace tqv_core::async
