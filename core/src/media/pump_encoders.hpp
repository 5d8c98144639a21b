// Where the pump's encoder thread gets its encoders from. The real source
// uses encoder selection and OpenH264; tests hand in scripted encoders.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "media/encoder.hpp"

namespace tqv_core::media {

class PumpEncoders {
 public:
  virtual ~PumpEncoders() = default;
  // The main encoder with hardware allowed or not (self-tested selection).
  virtual std::expected<EncoderPtr, std::string> select(const EncoderSettings& settings, bool allow_hw) = 0;
  // The main encoder when the session asks for software only.
  virtual std::expected<EncoderPtr, std::string> software(uint32_t bitrate, uint32_t fps, uint8_t max_qp) = 0;
  // The still-screen refinement encoder: OpenH264 at the given bitrate,
  // 1 frame/s, QP cap 22 and no frame skipping.
  virtual std::expected<EncoderPtr, std::string> refinement(uint32_t bitrate) = 0;
  // Readies, ahead of the first frame, the encoder a later select() of this
  // size would give (the bitrate and rate may still change); blocks while it
  // works, so callers run it off their own thread. A select() of that size
  // while it works waits for it. Nothing by default.
  virtual void prepare(const EncoderSettings&) {}
  // Lets go of what prepare() readied and no selection took. Nothing by
  // default.
  virtual void release_prepared() {}
};

std::shared_ptr<PumpEncoders> default_pump_encoders();

}  // namespace tqv_core::media
