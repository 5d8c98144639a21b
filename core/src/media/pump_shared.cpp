/*
 * Hands frames to the encoder thread through a slot that holds one frame, so a slow encoder skips
 * pictures instead of queueing them. A new frame, a stop and a key-frame request share one order:
 * store the frame or flag, raise the counter under the slot's lock, then notify. Settings,
 * statistics and the exit flag have their own mutexes, and no method here holds two locks at once.
 */
#include "media/pump_shared.hpp"

#include <algorithm>

#include "media/convert.hpp"

namespace tqv_core::media {

PumpShared::PumpShared(uint32_t capture_width) { settings_.capture_width = capture_width; }

void PumpShared::deliver(I420Frame frame) {
  std::optional<I420Frame> dropped;  // handed back outside the lock
  {
    std::lock_guard lock(latest_mutex_);
    dropped = std::move(latest_);
    latest_ = std::move(frame);
  }
  if (dropped) recycle_frame_buffer(std::move(dropped->data));
  {
    std::lock_guard lock(stats_mutex_);
    ++stats_.captured;
  }
  {
    // Raised under the slot's lock so that a waiter between its check and
    // its wait cannot miss it.
    std::lock_guard lock(latest_mutex_);
    wake_.fetch_add(1);
  }
  wake_cv_.notify_one();
}

std::optional<I420Frame> PumpShared::take_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(latest_mutex_);
  if (!latest_ && !stop_.load()) {
    // A spurious wakeup leaves the counter equal to `seen` and the wait goes on. A stop or key
    // request ends it early with no frame, as does the late raise of a frame already taken.
    const uint32_t seen = wake_.load();
    wake_cv_.wait_for(lock, timeout, [&] { return wake_.load() != seen; });
  }
  std::optional<I420Frame> out = std::move(latest_);
  // A moved-from optional still holds a value; without the reset the next call would return an
  // emptied frame.
  latest_.reset();
  return out;
}

void PumpShared::request_stop() {
  stop_.store(true);
  {
    std::lock_guard lock(latest_mutex_);
    wake_.fetch_add(1);
  }
  wake_cv_.notify_all();
}

void PumpShared::request_key() {
  want_key_.store(true);
  {
    std::lock_guard lock(latest_mutex_);
    wake_.fetch_add(1);
  }
  wake_cv_.notify_all();
}

void PumpShared::mark_encoder_exited() {
  {
    std::lock_guard lock(exit_mutex_);
    encoder_exited_ = true;
  }
  exit_cv_.notify_all();
}

bool PumpShared::wait_encoder_exited(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(exit_mutex_);
  return exit_cv_.wait_for(lock, timeout, [&] { return encoder_exited_; });
}

bool PumpShared::encoder_exited() const {
  std::lock_guard lock(exit_mutex_);
  return encoder_exited_;
}

PumpSettings PumpShared::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void PumpShared::set_settings(const PumpSettings& settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = settings;
}

void PumpShared::lower_bitrate(uint32_t bitrate) {
  std::lock_guard lock(settings_mutex_);
  // The floor applies to the request, not to the setting: from 6,000,000 a request of 100,000
  // gives 300,000, while a setting of 200,000 stays there.
  settings_.bitrate = std::min(settings_.bitrate, std::max(bitrate, kLowestBitrate));
}

PumpStats PumpShared::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

PumpStats PumpShared::read_stats_and_clear_qp() {
  std::lock_guard lock(stats_mutex_);
  PumpStats copy = stats_;
  stats_.qp_min.reset();
  stats_.qp_max.reset();
  return copy;
}

}  // namespace tqv_core::media
