#include "webrtc/retransmit_budget.hpp"

#include <algorithm>

namespace tqv_core::webrtc {

RetransmitBudget::RetransmitBudget(Instant start) : tokens_(capacity()), last_(start) {}

// Half a second of the budget, and a few packets however low it is.
double RetransmitBudget::capacity() const { return std::max(rate_ * 0.5, kPacketBits * 4); }

void RetransmitBudget::set_target(double bitrate) {
  std::lock_guard lock(mutex_);
  rate_ = std::max(bitrate, 0.0) * kShare;
  tokens_ = std::min(tokens_, capacity());
}

bool RetransmitBudget::take(Instant now) {
  std::lock_guard lock(mutex_);
  if (now > last_) {
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - last_).count() * rate_, capacity());
    last_ = now;
  }
  if (tokens_ < kPacketBits) {
    ++refused_;
    return false;
  }
  tokens_ -= kPacketBits;
  return true;
}

std::uint64_t RetransmitBudget::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace tqv_core::webrtc
