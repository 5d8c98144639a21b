/*
 * Turns successive packet counts into verdicts by remembering when the count last changed.
 */
#include "session/liveness.hpp"

namespace tqv_core::session {

std::optional<std::chrono::milliseconds> ViewerLiveness::silent_for(Instant now) const {
  if (!last_) return std::nullopt;
  // A clock that ran backwards counts as no silence.
  if (now < *last_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_);
}

ViewerLiveness::Verdict ViewerLiveness::observe(Instant now, std::optional<std::uint64_t> inbound) {
  // Once Gone has been given, every later look says Alive, even if packets return.
  if (!inbound || gone_) return Verdict::Alive;
  if (*inbound != count_ || (!last_ && *inbound > 0)) {
    count_ = *inbound;
    last_ = now;
    released_ = false;
    return Verdict::Alive;
  }
  const auto silent = silent_for(now);
  if (!silent) return Verdict::Alive;
  // Tested before the release limit, so a first late look at 25 s gives Gone without a
  // ReleaseInput.
  if (*silent >= limits_.end_after) {
    gone_ = true;
    return Verdict::Gone;
  }
  if (*silent >= limits_.release_after && !released_) {
    released_ = true;
    return Verdict::ReleaseInput;
  }
  return Verdict::Alive;
}

}  // namespace tqv_core::session
