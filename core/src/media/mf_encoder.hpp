// The Media Foundation H.264 encoder: a hardware transform of the graphics
// adapter when one works, else the system's software transform, driven
// synchronously or through its events from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/encoder.hpp"
#include "media/mf_transform.hpp"

namespace tqv_core::media {

// "{context}: 0x{hr:08X} {message}".
std::string hresult_error_text(mf::Runtime& runtime, std::string_view context, mf::HResult hr);

// Transform output made Annex-B: start-coded data stays, 4-byte length
// prefixes become start codes (a unit running past the end is dropped with
// everything after it), 3 bytes or fewer become nothing.
std::vector<uint8_t> mf_to_annexb(std::vector<uint8_t> data);

class MfEncoder final : public Encoder {
 public:
  static std::expected<std::unique_ptr<MfEncoder>, std::string> create(const EncoderSettings& settings);
  static std::expected<std::unique_ptr<MfEncoder>, std::string> create(std::shared_ptr<mf::Runtime> runtime,
                                                                       const EncoderSettings& settings);
  ~MfEncoder() override;

  std::string_view name() const override { return "mediafoundation"; }
  std::expected<EncodedFrame, std::string> encode(const I420Frame& frame, bool force_key) override;
  void set_rate(uint32_t bitrate, uint32_t fps) override;
  void set_max_qp(bool on, uint32_t qp) override;
  // The transform's own rate control sizes its key frames.
  void set_key_limit(size_t /*bytes*/) override {}

  const std::string& transform_name() const { return name_; }
  const std::string& description() const { return description_; }
  bool is_async() const { return async_; }
  uint32_t applied_bitrate() const { return applied_bitrate_; }
  const std::vector<uint8_t>& parameter_sets() const { return ps_cache_; }

 private:
  MfEncoder() = default;
  std::expected<void, std::string> drain_events();
  // One output frame, nothing, or an error.
  std::expected<std::optional<EncodedFrame>, std::string> take_output();
  void sequence_header_of_output_type();
  std::string err(std::string_view context, mf::HResult hr) { return hresult_error_text(*runtime_, context, hr); }

  std::shared_ptr<mf::Runtime> runtime_;
  std::string name_;
  std::string description_;
  std::unique_ptr<mf::Transform> transform_;
  mf::CodecApi* codec_api_ = nullptr;
  bool async_ = false;
  std::unique_ptr<mf::Activation> activation_;
  uint32_t out_flags_ = 0;
  uint32_t out_cb_size_ = 0;
  std::deque<EncodedFrame> queue_;
  std::vector<uint8_t> ps_cache_;
  std::optional<std::chrono::steady_clock::time_point> base_;
  std::optional<int64_t> last_time_;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  uint32_t applied_bitrate_ = 0;
  uint32_t current_fps_ = 0;
  uint32_t creation_fps_ = 1;
  uint32_t need_input_ = 0;
  bool com_initialised_ = false;
  I420Frame uniform_;

  friend struct MfConfigure;
};

}  // namespace tqv_core::media
