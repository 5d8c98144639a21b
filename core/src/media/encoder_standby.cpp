/*
 * Counts the waiting claims under a mutex and turns changes in that count into prepare and release
 * jobs on one strand, so the slow encoder work runs outside the lock. A claim's end, through
 * served() or its destructor, arrives in end(), which prepares again for those left or releases.
 */
#include "media/encoder_standby.hpp"

#include <exception>

#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "media/convert.hpp"

namespace tqv_core::media {

namespace {

constexpr const char* kTarget = "tqv_core::encoder";

bool same(const EncoderSettings& a, const EncoderSettings& b) {
  return a.width == b.width && a.height == b.height && a.bitrate == b.bitrate && a.fps == b.fps &&
         a.profile == b.profile;
}

}  // namespace

// After served() the once flag is spent and this does nothing.
StandbyClaim::~StandbyClaim() {
  std::call_once(ended_, [this] { standby_->end(false); });
}

void StandbyClaim::served() {
  std::call_once(ended_, [this] { standby_->end(true); });
}

EncoderStandby::EncoderStandby(std::shared_ptr<PumpEncoders> encoders, boost::asio::thread_pool& pool)
    : encoders_(std::move(encoders)), strand_(boost::asio::make_strand(pool.get_executor())) {}

std::shared_ptr<StandbyClaim> EncoderStandby::claim(const EncoderSettings& settings) {
  std::lock_guard lock(mutex_);
  ++claims_;
  // One is ready (or under way) for these settings already: this request
  // costs nothing more. Newer settings replace it (one at a time).
  if (!armed_ || !same(*armed_, settings)) post_prepare(settings);
  return std::make_shared<StandbyClaim>(StandbyClaim::Key{}, shared_from_this());
}

size_t EncoderStandby::claims() const {
  std::lock_guard lock(mutex_);
  return claims_;
}

void EncoderStandby::end(bool served) {
  std::lock_guard lock(mutex_);
  // With two claims, one served takes the count from 2 to 1 and posts a new preparation; the
  // other's end takes it to 0 and posts the release.
  --claims_;
  if (claims_ == 0) {
    if (armed_) post_release();
  } else if (served && armed_) {
    // The served session may have taken it; the others still wait.
    post_prepare(*armed_);
  }
}

void EncoderStandby::post_prepare(const EncoderSettings& settings) {
  // Set when the job is posted, not when it finishes, so equal claims arriving meanwhile post
  // nothing.
  armed_ = settings;
  // The job holds its own copies, so it needs neither the lock nor this object.
  auto prepare = [encoders = encoders_, settings] {
    try {
      encoders->prepare(settings);
      prefill_frame_buffers(settings.width, settings.height, 2);
    } catch (const std::exception& e) {
      TQV_WARN(kTarget, "przygotowanie kodera: {}", e.what());
    }
  };
  boost::asio::post(strand_, std::move(prepare));
}

void EncoderStandby::post_release() {
  armed_.reset();
  auto release = [encoders = encoders_] {
    try {
      encoders->release_prepared();
    } catch (const std::exception& e) {
      TQV_WARN(kTarget, "zwolnienie kodera na zapas: {}", e.what());
    }
  };
  boost::asio::post(strand_, std::move(release));
}

}  // namespace tqv_core::media
