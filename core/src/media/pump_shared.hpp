// The record where a session's capture thread, encoder thread, track writer
// and session task meet: the latest-frame slot with its wake word, the
// session's settings, the statistics and two flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/i420_frame.hpp"

namespace tqv_core::media {

struct PumpSettings {
  uint32_t max_qp_on = 0;
  uint32_t max_qp = 0;
  uint32_t bitrate = 6'000'000;
  uint32_t fps = 30;
  uint32_t capture_width = 0;
  bool software_only = false;
  bool refine = false;
  // What the pump may send when the link takes less than the bitrate
  // (bit/s; 0: the bitrate).
  uint32_t send_limit = 0;

  bool operator==(const PumpSettings&) const = default;
};

struct PumpStats {
  std::optional<int32_t> qp_min;
  std::optional<int32_t> qp_max;
  std::optional<int32_t> refine_qp;
  std::string encoder;
  std::string refine_encoder;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t encode_us = 0;
  uint64_t latency_us = 0;
  uint64_t written = 0;
  uint64_t captured = 0;
  uint64_t empty_streak = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t qp_sum = 0;
  uint64_t qp_count = 0;
};

class PumpShared {
 public:
  explicit PumpShared(uint32_t capture_width);

  // ---- the latest-frame slot and its wake word ----
  // The capture's frame callback: replaces the slot's content (an older
  // frame is dropped unencoded), counts it and wakes the encoder thread.
  void deliver(I420Frame frame);
  // Takes the slot's content; when it is empty and stop is not set, first
  // waits up to `timeout` for a raise of the wake word. A raise between the
  // check and the wait is never missed: both happen under the slot's lock.
  std::optional<I420Frame> take_frame(std::chrono::milliseconds timeout);
  uint32_t wake_count() const { return wake_.load(); }

  // ---- flags ----
  void request_stop();  // sets stop and wakes every waiter
  bool stopped() const { return stop_.load(); }
  // Also wakes a waiting take_frame: the encoder thread sleeps between its timers.
  void request_key();
  bool key_wanted() const { return want_key_.load(); }
  bool take_key_request() { return want_key_.exchange(false); }
  // A key frame because the link just lost most of what was sent: it and
  // every key frame after it are made to the link's size limit.
  void request_limited_key() {
    limit_keys_.store(true);
    request_key();
  }
  bool take_limit_request() { return limit_keys_.exchange(false); }

  // Set by the encoder thread as it ends, so that its end can be awaited
  // although nobody joins it.
  void mark_encoder_exited();
  bool wait_encoder_exited(std::chrono::milliseconds timeout) const;
  bool encoder_exited() const;

  // ---- settings (written by the session) ----
  PumpSettings settings() const;
  void set_settings(const PumpSettings& settings);
  // The bitrate goes down to `bitrate` (no lower than kLowestBitrate) when
  // it is higher: the link was found under it between two of the session's
  // settings.
  static constexpr uint32_t kLowestBitrate = 300'000;
  void lower_bitrate(uint32_t bitrate);

  // ---- statistics ----
  PumpStats stats() const;
  // The session's periodic reading: a copy, and qp_min/qp_max cleared in
  // the same locked step so that they cover the time since the last read.
  PumpStats read_stats_and_clear_qp();
  template <typename F>
  auto with_stats(F&& f) {
    std::lock_guard lock(stats_mutex_);
    return f(stats_);
  }

 private:
  mutable std::mutex latest_mutex_;
  std::condition_variable wake_cv_;
  std::optional<I420Frame> latest_;
  std::atomic<uint32_t> wake_{0};

  mutable std::mutex stats_mutex_;
  PumpStats stats_;

  mutable std::mutex settings_mutex_;
  PumpSettings settings_;

  mutable std::mutex exit_mutex_;
  mutable std::condition_variable exit_cv_;
  bool encoder_exited_ = false;

  std::atomic<bool> stop_{false};
  std::atomic<bool> want_key_{false};
  std::atomic<bool> limit_keys_{false};
};

using PumpSharedPtr = std::shared_ptr<PumpShared>;

}  // namespace tqv_core::media
