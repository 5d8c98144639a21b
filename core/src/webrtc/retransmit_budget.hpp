// A token bucket for retransmissions: a share of the video's send target,
// with room for half a second of it. On a slow link every loss brings a NACK
// and the NACK a packet more into the full queue that caused the loss; the
// budget keeps what is sent again a small part of what is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tqv_core::webrtc {

class RetransmitBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr double kShare = 0.1;
  static constexpr double kPacketBits = 1200 * 8;  // what one retransmission costs, about
  // Until the session sets a target: that of the smallest start.
  static constexpr double kFirstTarget = 6'000'000;

  explicit RetransmitBudget(Instant start);

  void set_target(double bitrate);
  // One retransmission at `now`, when the bucket has room for it.
  bool take(Instant now);
  std::uint64_t refused() const;

 private:
  double capacity() const;

  mutable std::mutex mutex_;  // requests come from the RTP session's thread, the target from the tick
  double rate_ = kFirstTarget * kShare;  // bit/s
  double tokens_;                        // bits
  Instant last_;
  std::uint64_t refused_ = 0;
};

}  // namespace tqv_core::webrtc
