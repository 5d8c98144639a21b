// A value set at most once and then read from any thread without a lock.
#pragma once

#include <atomic>
#include <memory>

namespace tqv_core::startup {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() { delete value_.load(std::memory_order_acquire); }

  // Stores the value unless one is stored already; the first set wins.
  bool set(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
    fresh.release();
    return true;
  }

  // The stored value, or null before the set.
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace tqv_core::startup
