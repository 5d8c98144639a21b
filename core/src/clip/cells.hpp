// Small values that a session shares with its clipboard tasks, each under its
// own lock. The lock is held only inside these calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "records/perm.hpp"

namespace tqv_core::clip {

template <typename T>
class LockedCell {
 public:
  LockedCell() = default;
  explicit LockedCell(T value) : value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs f on the value under the lock (f must not wait) and returns its result.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The session's permissions: none until the host service authorises it.
using PermCell = LockedCell<std::optional<records::Perm>>;

// The last clipboard text known to both sides: what the viewer sent with
// "clip", or what the host clipboard held when it was last looked at.
using TextCell = LockedCell<std::optional<std::string>>;

}  // namespace tqv_core::clip
