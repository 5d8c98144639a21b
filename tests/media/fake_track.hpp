// A video track that records what it is given, optionally failing writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "media/video_track.hpp"

namespace tqv_test {

// Keeps each sample written with its SSRC and payload type, and lets a test wait for them from
// another thread. One mutex guards the records and the call counter; fail_calls is public and must
// be filled in before writing starts.
class RecordingTrack final : public tqv_core::media::VideoTrack {
 public:
  struct Written {
    tqv_core::media::VideoSample sample;
    uint32_t ssrc;
    uint8_t payload_type;
  };
  std::set<size_t> fail_calls;  // 0-based call numbers that fail

  std::expected<void, std::string> write_sample(tqv_core::media::VideoSample sample, uint32_t ssrc,
                                                uint8_t pt) override {
    std::lock_guard l(mutex_);
    // Failed calls use up a number too: with {1} the second call fails and a retry is call 2.
    const size_t call = calls_++;
    if (fail_calls.count(call)) return std::unexpected(std::string("boom"));
    written_.push_back({std::move(sample), ssrc, pt});
    cv_.notify_all();
    return {};
  }
  std::vector<Written> written() {
    std::lock_guard l(mutex_);
    return written_;
  }
  bool wait_written(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mutex_);
    // Counts successful writes only.
    return cv_.wait_for(l, timeout, [&] { return written_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  std::vector<Written> written_;
};

}  // namespace tqv_test
