#include "media/pump_encoders.hpp"

#include "media/openh264_encoder.hpp"
#include "media/select_encoder.hpp"

namespace tqv_core::media {

namespace {

class RealEncoders final : public PumpEncoders {
 public:
  std::expected<EncoderPtr, std::string> select(const EncoderSettings& s, bool allow_hw) override {
    return select_encoder(s, allow_hw);
  }
  std::expected<EncoderPtr, std::string> software(uint32_t bitrate, uint32_t fps, uint8_t max_qp) override {
    auto e = OpenH264Encoder::create(bitrate, fps, max_qp);
    if (!e) return std::unexpected(e.error());
    return EncoderPtr(std::move(*e));
  }
  std::expected<EncoderPtr, std::string> refinement(uint32_t bitrate) override {
    auto e = OpenH264Encoder::create(OpenH264Config{.bitrate = bitrate, .fps = 1, .max_qp = 22, .frame_skip = false});
    if (!e) return std::unexpected(e.error());
    return EncoderPtr(std::move(*e));
  }
};

}  // namespace

std::shared_ptr<PumpEncoders> default_pump_encoders() { return std::make_shared<RealEncoders>(); }

}  // namespace tqv_core::media
