// The one interface through which the pump talks to every H.264 encoder.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media/i420_frame.hpp"

namespace tqv_core::media {

enum class H264Profile : uint8_t { ConstrainedBaseline = 0, Main = 1, High = 2 };

// The variant's name, as log lines show it.
std::string_view profile_name(H264Profile profile);

// What encoders are chosen and created with.
struct EncoderSettings {
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t bitrate = 0;  // bit/s, target mean
  uint32_t fps = 0;      // 0 counts as 1 wherever a rate is derived
  H264Profile profile = H264Profile::ConstrainedBaseline;
};

// One encode call's output: Annex-B NAL units of one access unit, or nothing
// (an encoder with delay hands earlier frames out with later calls).
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool key = false;
};

// Owned by one holder and used by one thread at a time.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // "openh264" or "mediafoundation".
  virtual std::string_view name() const = 0;
  // An error leaves the encoder usable; the caller decides about replacing it.
  virtual std::expected<EncodedFrame, std::string> encode(const I420Frame& frame, bool force_key) = 0;
  // Failures are ignored.
  virtual void set_rate(uint32_t bitrate, uint32_t fps) = 0;
  virtual void set_max_qp(bool on, uint32_t qp) = 0;
  // The largest key frame the link can take at the current target, in
  // bytes (0: no limit). An encoder that cannot hold to it ignores it; one
  // that wraps another passes it on (hence no default).
  virtual void set_key_limit(size_t bytes) = 0;
};

using EncoderPtr = std::unique_ptr<Encoder>;

// An empty frame stands for a uniform frame: width*height*3/2 bytes of 16.
// Returns the frame to encode, filling `storage` only when it is needed.
const I420Frame& resolve_uniform_frame(const I420Frame& frame, I420Frame& storage);

}  // namespace tqv_core::media
