// Just enough of an H.264 Annex-B reader to learn each picture's slice QP
// from our own encoders' output. Nothing here decodes pictures, and data the
// reader does not understand yields no QP rather than an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tqv_core::media {

// The NAL units of an Annex-B byte stream, as views into the input (each
// starts with its one-byte NAL header). Bytes before the first start code
// are ignored; trailing zero bytes are cut off every unit.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> data);

inline uint8_t nal_type(std::span<const uint8_t> unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

// MSB-first bit reader over one NAL unit's payload (after the header) with
// emulation prevention bytes removed. Every read reports failure instead of
// passing the end.
class H264BitReader {
 public:
  // `unit` includes the NAL header byte, which is skipped.
  explicit H264BitReader(std::span<const uint8_t> unit);

  std::optional<uint32_t> read_bits(unsigned n);
  std::optional<uint32_t> read_ue();
  std::optional<int32_t> read_se();
  bool skip_scaling_list(unsigned size);

  uint64_t position() const { return pos_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

struct H264SeqSummary {
  uint32_t frame_num_bits = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t poc_lsb_bits = 0;
  bool delta_pic_order_always_zero_flag = false;
  bool frame_mbs_only_flag = true;
  bool separate_colour_plane_flag = false;
};

struct H264PicSummary {
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  bool weighted_pred_flag = false;
  uint32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp = 26;
  bool redundant_pic_cnt_present_flag = false;
};

// Kept by the caller across calls: the newest parameter sets seen. Ids are
// read but not compared, our encoders use one of each.
struct H264ParserState {
  std::optional<H264SeqSummary> sps;
  std::optional<H264PicSummary> pps;
};

struct H264QpResult {
  bool found = false;
  int32_t qp = 0;  // meaningful only when found
};

// QP of the first readable slice of the data; parameter sets in the data
// update the state first (in stream order).
H264QpResult h264_parse(H264ParserState& state, std::span<const uint8_t> data);

// Exposed for tests: parse one unit of the given kind.
std::optional<H264SeqSummary> parse_sps(std::span<const uint8_t> unit);
std::optional<H264PicSummary> parse_pps(std::span<const uint8_t> unit);
std::optional<int32_t> parse_slice_qp(const H264ParserState& state, std::span<const uint8_t> unit);

}  // namespace tqv_core::media
