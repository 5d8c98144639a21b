// Spreads the video's packets at a quarter over its target rate. The
// payloader hands out a whole frame at once, and a key frame at once is a
// burst many times the size of a slow link's queue: it is dropped there
// every time it is sent, and the picture never recovers. The target follows
// the link (the viewer's transport-wide feedback), so a pace far over it
// fills the small queue of a slow link with every key frame.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace tqv_core::webrtc {

class Pacer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr double kHeadroom = 1.25;    // the pace over the target
  static constexpr double kMinPace = 375'000;  // bit/s
  // The pace only smooths what fits in this much time (a key frame of a
  // slow link takes about that): beyond it packets go at once. An encoder
  // above its target must not fill a delay line in front of the link
  // (frames that arrive seconds late, in bunches).
  static constexpr std::chrono::milliseconds kMaxBacklog{600};

  void set_target(double bitrate) {
    std::lock_guard lock(mutex_);
    pace_ = std::max(bitrate * kHeadroom, kMinPace);
  }
  // As set_target, when that is lower than the pace in force.
  void lower_target(double bitrate) {
    std::lock_guard lock(mutex_);
    pace_ = std::min(pace_, std::max(bitrate * kHeadroom, kMinPace));
  }
  // When a packet of `bytes` handed over at `now` may go.
  Instant reserve(Instant now, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (next_ < now) next_ = now;
    if (next_ > now + kMaxBacklog) return now;
    const Instant at = next_;
    next_ += std::chrono::duration_cast<Instant::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) * 8 / pace_));
    return at;
  }

 private:
  std::mutex mutex_;
  double pace_ = 6'000'000 * kHeadroom;
  Instant next_{};
};

}  // namespace tqv_core::webrtc
