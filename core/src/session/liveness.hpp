// Whether the viewer is still there, from the count of packets it has sent
// us. A viewer whose browser died or whose link was cut sends nothing more,
// and the stack itself takes minutes to call such a connection closed, if
// it ever does; meanwhile what remote input holds down would stay down.
// Chromium sends at least its receiver reports every second, so a few
// seconds without a packet are already unusual, and a long silence is a
// viewer that has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tqv_core::session {

struct LivenessLimits {
  // Held keys and buttons are let go after this much silence: a key the
  // host's X server autorepeats types into the user's window until then.
  std::chrono::milliseconds release_after{5000};
  // The session ends "failed" after this much silence. Well past what a
  // short outage takes to heal (a link that comes back within seconds keeps
  // the session).
  std::chrono::milliseconds end_after{20000};
};

class ViewerLiveness {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  enum class Verdict { Alive, ReleaseInput, Gone };

  explicit ViewerLiveness(LivenessLimits limits = {}) : limits_(limits) {}

  // One look at the count of packets received so far (none when the link
  // cannot count). The watch starts with the first packet: before it the
  // connection is still being made, and the stack's own checks fail that.
  // ReleaseInput and Gone are each given once per silence; a packet after
  // ReleaseInput starts over.
  Verdict observe(Instant now, std::optional<std::uint64_t> inbound);

  // Time since the last packet was seen, once the watch has started.
  std::optional<std::chrono::milliseconds> silent_for(Instant now) const;

 private:
  LivenessLimits limits_;
  std::uint64_t count_ = 0;
  std::optional<Instant> last_;  // when count_ was first seen
  bool released_ = false;
  bool gone_ = false;
};

}  // namespace tqv_core::session
