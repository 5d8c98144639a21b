#include "session/task/quality_requests.hpp"

namespace tqv_core::session {

bool same_request(const Request& a, const Request& b) {
  return a.mode == b.mode && a.max_fps == b.max_fps && a.max_bitrate == b.max_bitrate && a.scale == b.scale;
}

std::optional<Request> QualityRequests::offer(const Request& request, Instant now) {
  if (same_request(request, waiting_ ? *waiting_ : in_force_)) return std::nullopt;
  // A clock that ran backwards counts as a burst.
  const bool quiet = !last_change_ || (now >= *last_change_ && now - *last_change_ >= kQualitySettle);
  last_change_ = now;
  if (quiet) {
    in_force_ = request;
    waiting_.reset();
    return request;
  }
  // Back to what is in force: nothing to apply once it settles.
  if (same_request(request, in_force_)) waiting_.reset();
  else waiting_ = request;
  return std::nullopt;
}

std::optional<Request> QualityRequests::take_due(Instant now) {
  if (!waiting_ || now < *last_change_ + kQualitySettle) return std::nullopt;
  in_force_ = *waiting_;
  waiting_.reset();
  return in_force_;
}

std::optional<QualityRequests::Instant> QualityRequests::due_at() const {
  if (!waiting_) return std::nullopt;
  return *last_change_ + kQualitySettle;
}

}  // namespace tqv_core::session
