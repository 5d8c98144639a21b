// A token bucket for retransmissions: a share of the video's send target,
// with room for half a second of it. On a slow link every loss brings a NACK
// and the NACK a packet more into the full queue that caused the loss; the
// budget keeps what is sent again a small part of what is sent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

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
  // As set_target, when that is lower than the target in force.
  void lower_target(double bitrate);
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

// Whether an H.264 RTP payload opens a key frame: a sequence parameter set
// (alone or first in an aggregate) or the first piece of an IDR slice.
bool opens_key_frame(std::span<const std::uint8_t> payload);

// The video packets sent, by sequence number, for the retransmission
// requests: one for a packet the retransmission sender no longer keeps
// (older than its window, or never seen) or for one before the newest key
// frame (the viewer decodes from that on) is worth nothing, and takes
// nothing from the budget. After a step down a viewer asks for hundreds of
// the old rate's lost packets a second; charged, they left no room for the
// new key frame's.
class SentPackets {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void sent(std::uint16_t seq, std::uint32_t rtp_time, bool opens_key, Instant at);
  bool worth_sending(std::uint16_t seq, Instant now, std::chrono::milliseconds window) const;
  // Whether the packet is one sent from the newest key frame on (in the
  // window or not): the viewer's picture needs it.
  bool needed(std::uint16_t seq) const;

 private:
  // Sent (its slot not taken since) and not before the newest key frame.
  bool from_newest_key(std::uint16_t seq) const;

  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    std::uint32_t seq = 0x10000;  // none
    Instant at{};
  };
  mutable std::mutex mutex_;  // packets come from the streaming thread, requests from the RTP session's
  std::array<Slot, kSlots> slots_{};
  std::optional<std::uint16_t> key_start_;
  std::optional<std::uint32_t> key_time_;
};

// A packet the viewer's picture needs and does not get again (its
// retransmission refused or too late) leaves the picture standing until the
// next key frame, and the viewer asks for one only after seconds without a
// picture. The host asks its encoder itself, at most once in a gap: in a
// storm of refusals one key frame repairs them all. Refusals that go on
// past the gap (a slow link still over, losing the repairs too) double it
// up to kMaxGap, each key frame costing a slow link a good share of a
// second; after a quiet spell of twice the gap it is kGap again.
class KeyRepair {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kGap{1000};
  static constexpr std::chrono::milliseconds kMaxGap{8000};

  // One refused request at `now`: whether to ask for a key frame.
  bool due(Instant now);

 private:
  std::mutex mutex_;
  std::optional<Instant> last_;
  std::chrono::milliseconds gap_ = kGap;
};

}  // namespace tqv_core::webrtc
