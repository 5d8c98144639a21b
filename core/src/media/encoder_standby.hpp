// The host's one main encoder set up ahead of a consent. Every session
// starts before its viewer is let in, and setting an encoder up takes tens
// of megabytes; so the sessions that wait share one preparation instead of
// holding one each (a caller who opens many requests and never answers
// gets one set-up, not one per request).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "media/encoder.hpp"
#include "media/pump_encoders.hpp"

namespace tqv_core::media {

class EncoderStandby;

// One waiting session's wish for an encoder ready at its consent. It ends
// once, either served (its pump has made its first main encoder, taking the
// prepared one when that suited) or when the last copy goes unserved.
class StandbyClaim {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made by EncoderStandby::claim only.
  StandbyClaim(Key, std::shared_ptr<EncoderStandby> standby) : standby_(std::move(standby)) {}
  ~StandbyClaim();
  StandbyClaim(const StandbyClaim&) = delete;
  StandbyClaim& operator=(const StandbyClaim&) = delete;

  // When others still wait, a new encoder is set up for them; when none
  // does, what is left over is let go. Only the first call counts.
  void served();

 private:
  friend class EncoderStandby;

  std::shared_ptr<EncoderStandby> standby_;
  std::once_flag ended_;
};

class EncoderStandby : public std::enable_shared_from_this<EncoderStandby> {
 public:
  // The preparations and releases run one after another on `pool`, which
  // must outlive every claim. Held by a shared pointer (claims refer to it).
  EncoderStandby(std::shared_ptr<PumpEncoders> encoders, boost::asio::thread_pool& pool);

  // While any claim is held, one encoder for the newest claim's settings is
  // kept ready (with the capture's first frame buffers); once the last claim
  // has ended it is let go.
  std::shared_ptr<StandbyClaim> claim(const EncoderSettings& settings);

  // Claims not yet ended.
  size_t claims() const;

 private:
  friend class StandbyClaim;
  void end(bool served);
  // Both under the lock, so that the jobs keep the order of the decisions.
  void post_prepare(const EncoderSettings& settings);
  void post_release();

  std::shared_ptr<PumpEncoders> encoders_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  mutable std::mutex mutex_;
  size_t claims_ = 0;
  // What the last preparation was for, until it is let go.
  std::optional<EncoderSettings> armed_;
};

}  // namespace tqv_core::media
