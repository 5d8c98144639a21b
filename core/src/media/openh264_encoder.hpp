// The software H.264 encoder on the OpenH264 library. The library instance
// is initialised lazily with the size of the first frame and re-initialised
// (with a key frame) whenever the frame size changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "media/encoder.hpp"

class ISVCEncoder;

namespace tqv_core::media {

// Largest picture the software encoder takes, in either orientation.
constexpr uint64_t kOpenH264MaxLong = 3840;
constexpr uint64_t kOpenH264MaxShort = 2160;
bool openh264_fits(uint64_t width, uint64_t height);

enum class OpenH264Complexity : uint8_t { Low, Medium, High };

struct OpenH264Config {
  uint32_t bitrate = 0;
  uint32_t fps = 0;
  uint8_t max_qp = 40;
  // The pump keeps the output within its byte budget itself; the library's
  // own skipping dropped every other frame after each large key frame.
  bool frame_skip = false;
  // On screen text the deblocking filter costs time and blurs glyph edges
  // for nothing; on photographs and video it is worth about as much as it
  // costs (see the encoder tests).
  bool deblocking = false;
  OpenH264Complexity complexity = OpenH264Complexity::Low;
};

class OpenH264Encoder final : public Encoder {
 public:
  // bitrate in bit/s; max_qp 40 for the selected encoder, 24 for the
  // pump's software-only encoder.
  static std::expected<std::unique_ptr<OpenH264Encoder>, std::string> create(uint32_t bitrate, uint32_t fps,
                                                                             uint8_t max_qp);
  static std::expected<std::unique_ptr<OpenH264Encoder>, std::string> create(const OpenH264Config& config);
  ~OpenH264Encoder() override;

  std::string_view name() const override { return "openh264"; }
  std::expected<EncodedFrame, std::string> encode(const I420Frame& frame, bool force_key) override;
  void set_rate(uint32_t bitrate, uint32_t fps) override;
  // The cap is fixed at creation.
  void set_max_qp(bool, uint32_t) override {}

  const OpenH264Config& config() const { return config_; }
  uint32_t applied_bitrate() const { return applied_bitrate_; }
  // How many times set_rate reached the library (for tests).
  uint32_t rate_changes() const { return rate_changes_; }

 private:
  OpenH264Encoder(ISVCEncoder* encoder, const OpenH264Config& config);
  std::expected<void, std::string> initialise(int width, int height);

  ISVCEncoder* encoder_;
  OpenH264Config config_;
  bool initialised_ = false;
  int width_ = 0;
  int height_ = 0;
  uint32_t applied_bitrate_;
  uint32_t rate_changes_ = 0;
  I420Frame uniform_;
};

}  // namespace tqv_core::media
