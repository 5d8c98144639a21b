// The viewer's quality requests on their way to the stream. Each applied
// request retunes the encoder (and with a new mode or size, restarts it with
// a key frame) and may hide or show the wallpaper, so a request that changes
// nothing is ignored, and a burst is held back until it has settled: the
// first request after a quiet spell goes at once, the rest of a burst is
// applied as its newest one once no other has come for `kQualitySettle`.
#pragma once

#include <chrono>
#include <optional>

#include "session/session_msg.hpp"

namespace tqv_core::session {

inline constexpr auto kQualitySettle = std::chrono::milliseconds(250);

bool same_request(const Request& a, const Request& b);

class QualityRequests {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `in_force` is what the stream starts with (auto, nothing pinned).
  explicit QualityRequests(Request in_force = {}) : in_force_(std::move(in_force)) {}

  // A request from the viewer. Gives it back when it is to be applied now
  // (it then counts as in force); none when it changes nothing or waits.
  std::optional<Request> offer(const Request& request, Instant now);
  // The waiting request once it has settled (it then counts as in force).
  std::optional<Request> take_due(Instant now);
  // When the waiting request settles; none when nothing waits.
  std::optional<Instant> due_at() const;

 private:
  Request in_force_;
  std::optional<Request> waiting_;
  std::optional<Instant> last_change_;
};

}  // namespace tqv_core::session
