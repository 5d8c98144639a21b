// The software H.264 encoder on the OpenH264 library. The library instance
// is initialised lazily with the size of the first frame and re-initialised
// (with a key frame) whenever the frame size changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "media/encoder.hpp"
#include "media/h264_parse.hpp"

class ISVCEncoder;

namespace tqv_core::media {

// Largest picture the software encoder takes, in either orientation.
constexpr uint64_t kOpenH264MaxLong = 3840;
constexpr uint64_t kOpenH264MaxShort = 2160;
bool openh264_fits(uint64_t width, uint64_t height);

enum class OpenH264Complexity : uint8_t { Low, Medium, High };

// The highest quantiser of the encoder that encoder selection makes.
inline constexpr uint8_t kSelectedMaxQp = 40;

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
  // bitrate in bit/s; max_qp kSelectedMaxQp for the selected encoder, 24 for the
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
  // Key frames above the limit are made again at a higher quantiser; while
  // one is raised the delta frames keep it too (the library takes a new
  // quantiser range only with a new key frame), and once the limit allows a
  // much lower one the next frame is a key frame at that.
  void set_key_limit(size_t bytes) override;

  // Sets the library up for frames of this size ahead of the first frame:
  // the set-up (tens of megabytes of fresh memory) is most of the first
  // frame's time. Nothing is coded, so the stream is the same as without.
  // (The library derives the first frame's quantiser from the bitrate at
  // set-up: a later rate change before the first frame would change it.)
  std::expected<void, std::string> prepare(uint32_t width, uint32_t height);
  // Whether it is set up for this size and has coded nothing yet.
  bool prepared_for(uint32_t width, uint32_t height) const;

  const OpenH264Config& config() const { return config_; }
  uint32_t applied_bitrate() const { return applied_bitrate_; }
  // How many times set_rate reached the library (for tests).
  uint32_t rate_changes() const { return rate_changes_; }
  // The lowest quantiser the running parameter set allows (for tests).
  int min_qp() const { return min_qp_; }

 private:
  OpenH264Encoder(ISVCEncoder* encoder, const OpenH264Config& config);
  std::expected<void, std::string> initialise(int width, int height);
  // A fresh parameter set with this quantiser floor, at the applied bitrate;
  // its first frame is a key frame.
  std::expected<void, std::string> restart_with_floor(int min_qp);
  std::expected<EncodedFrame, std::string> encode_once(const I420Frame& frame);
  // The floor a key frame needs to stay within the limit, from the last one.
  int floor_for(size_t limit) const;

  ISVCEncoder* encoder_;
  OpenH264Config config_;
  bool initialised_ = false;
  bool coded_any_ = false;
  int width_ = 0;
  int height_ = 0;
  uint32_t applied_bitrate_;
  uint32_t rate_changes_ = 0;
  size_t key_limit_ = 0;
  int min_qp_;
  bool refresh_ = false;  // the next frame is a key frame at a lower floor
  // The last key frame: its size, quantiser and the floor it was made at.
  size_t key_bytes_ = 0;
  int key_qp_ = 0, key_floor_ = 0;
  H264ParserState parser_;
  I420Frame uniform_;
};

}  // namespace tqv_core::media
