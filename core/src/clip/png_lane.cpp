/*
 * Runs posted jobs one after another on a single thread, in the order they were posted. The mutex
 * guards the queue and both flags, and is released while a job runs so that others can post or
 * count meanwhile.
 */
#include "clip/png_lane.hpp"

#include <pthread.h>

namespace tqv_core::clip {

PngLane::PngLane() {
  thread_ = std::thread([this] { work(); });
  thread_id_ = thread_.get_id();
}

PngLane::~PngLane() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

std::size_t PngLane::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size() + (running_ ? 1 : 0);
}

void PngLane::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // A job refused here is destroyed unrun, and a run_wait caller then gets a broken_promise
    // error from its future.
    if (stop_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void PngLane::work() {
  pthread_setname_np(pthread_self(), "tqv-png");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    running_ = false;
  }
}

PngLane& png_lane() {
  static PngLane lane;
  return lane;
}

}  // namespace tqv_core::clip
