/*
 * Holds the arithmetic for answering lost packets: a token bucket that pays for retransmissions, a
 * ring of sent packets that tells which sequence numbers still matter, and a timer that spaces out
 * key-frame requests. Public methods take their object's mutex, so the private helpers rely on it
 * being held. The time comes in from the caller.
 */
#include "webrtc/retransmit_budget.hpp"

#include <algorithm>

namespace tqv_core::webrtc {

// The bucket starts full: 600,000 bit/s gives 300,000 bits, or 31 packets. capacity() reads rate_,
// so rate_ must stay declared before tokens_.
RetransmitBudget::RetransmitBudget(Instant start) : tokens_(capacity()), last_(start) {}

// Half a second of the budget, and a few packets however low it is.
double RetransmitBudget::capacity() const { return std::max(rate_ * 0.5, kPacketBits * 4); }

void RetransmitBudget::set_target(double bitrate) {
  std::lock_guard lock(mutex_);
  rate_ = std::max(bitrate, 0.0) * kShare;
  tokens_ = std::min(tokens_, capacity());
}

void RetransmitBudget::lower_target(double bitrate) {
  std::lock_guard lock(mutex_);
  rate_ = std::min(rate_, std::max(bitrate, 0.0) * kShare);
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

bool opens_key_frame(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  const std::uint8_t type = payload[0] & 0x1F;
  if (type == 7 || type == 5) return true;
  // Bytes 1 and 2 hold the first unit's size, so its header is byte 3.
  if (type == 24) return payload.size() > 3 && (payload[3] & 0x1F) == 7;                 // STAP-A
  if (type == 28) return payload.size() > 1 && (payload[1] & 0x80) && (payload[1] & 0x1F) == 5;  // FU-A start
  return false;
}

void SentPackets::sent(std::uint16_t seq, std::uint32_t rtp_time, bool opens_key, Instant at) {
  std::lock_guard lock(mutex_);
  slots_[seq % kSlots] = Slot{seq, at};
  // The parameter sets and the slice of one key frame share its time.
  if (opens_key && key_time_ != rtp_time) {
    key_start_ = seq;
    key_time_ = rtp_time;
  }
}

bool SentPackets::from_newest_key(std::uint16_t seq) const {
  if (slots_[seq % kSlots].seq != seq) return false;
  // The signed difference survives wraparound: with the key at 65530, packet 4 gives 10 and
  // counts, 65520 gives -10 and does not.
  return !key_start_ || static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *key_start_)) >= 0;
}

bool SentPackets::worth_sending(std::uint16_t seq, Instant now, std::chrono::milliseconds window) const {
  std::lock_guard lock(mutex_);
  return from_newest_key(seq) && now - slots_[seq % kSlots].at <= window;
}

bool SentPackets::needed(std::uint16_t seq) const {
  std::lock_guard lock(mutex_);
  return from_newest_key(seq);
}

bool KeyRepair::due(Instant now) {
  std::lock_guard lock(mutex_);
  const bool after = last_ && now >= *last_;
  if (after && now - *last_ < gap_) return false;
  // Refusals at 0, 1 and 3 s are all due and leave gaps of 1, 2 and 4 s.
  gap_ = after && now - *last_ < 2 * gap_ ? std::min(gap_ * 2, kMaxGap) : kGap;
  last_ = now;
  return true;
}

std::uint64_t RetransmitBudget::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace tqv_core::webrtc
