/*
 * Logs a refusal, then stays quiet about further ones until kInterval has passed.
 */
#include "input/refused_warning.hpp"

#include "log/log.hpp"

namespace tqv_core::input {

RefusedInputWarning::RefusedInputWarning(Clock clock) : clock_(std::move(clock)) {}

bool RefusedInputWarning::refused(std::string_view error) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  // Suppressed refusals leave last_ alone, so a steady stream still logs again once the interval
  // is over.
  if (last_ && now >= *last_ && now - *last_ < kInterval) return false;
  last_ = now;
  TQV_WARN("tqv_core::input", "SendInput odrzucone przez system: {}", error);
  return true;
}

RefusedInputWarning& refused_input_warning() {
  static RefusedInputWarning instance;
  return instance;
}

}  // namespace tqv_core::input
