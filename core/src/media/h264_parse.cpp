/*
 * Finds the QP of a slice by reading headers only. h264_parse() splits the stream into units,
 * stores parameter sets in the caller's state and reads slice headers with their help, so a slice
 * yields nothing until both sets have been seen. The fields have variable length and no index:
 * each one before the wanted value must be read in order, even when its value is dropped, since
 * one wrong skip shifts everything after it.
 */
#include "media/h264_parse.hpp"

namespace tqv_core::media {

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> data) {
  std::vector<size_t> starts;
  const size_t n = data.size();
  for (size_t j = 0; j + 3 <= n;) {
    if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) {
      starts.push_back(j + 3);
      j += 3;
    } else {
      ++j;
    }
  }
  std::vector<std::span<const uint8_t>> units;
  units.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    // A unit ends where the next 00 00 01 begins; the extra zero of a four-byte start code falls
    // to the trimming below. In 00 00 00 01 67 AA 00 00 00 01 68 the starts are 4 and 10, the
    // first end is 7, trimmed to 6, which leaves 67 AA.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
  }
  return units;
}

H264BitReader::H264BitReader(std::span<const uint8_t> unit) {
  if (unit.size() <= 1) return;
  bytes_.reserve(unit.size() - 1);
  unsigned zeros = 0;
  for (size_t i = 1; i < unit.size(); ++i) {
    uint8_t b = unit[i];
    // A 03 after two zeros was put in by the encoder to avoid a false start code: 00 00 03 01
    // stands for 00 00 01. The count restarts, so the next 03 needs two new zeros before it.
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    bytes_.push_back(b);
  }
}

std::optional<uint32_t> H264BitReader::read_bits(unsigned n) {
  if (n > 32) return std::nullopt;
  if (n == 0) return 0u;
  // A failed read leaves the position where it was.
  if (pos_ + n > bytes_.size() * 8) return std::nullopt;
  uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint64_t p = pos_ + i;
    // Bit 10, for example, is in byte 1 (10 >> 3) and needs a shift of 5 (7 - 2).
    value = (value << 1) | ((bytes_[p >> 3] >> (7 - (p & 7))) & 1u);
  }
  pos_ += n;
  return static_cast<uint32_t>(value);
}

// Exp-Golomb code: count zeros up to the first 1, then read that many bits. 00101 has two zeros
// and the rest 01, so the value is 3 + 1 = 4; a lone 1 gives 0.
std::optional<uint32_t> H264BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    auto bit = read_bits(1);
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    // At most 31 zeros pass, so the largest result, 2^32 - 2, still fits the return type.
    if (++zeros >= 32) return std::nullopt;
  }
  auto rest = read_bits(zeros);
  if (!rest) return std::nullopt;
  return static_cast<uint32_t>(((uint64_t{1} << zeros) - 1) + *rest);
}

std::optional<int32_t> H264BitReader::read_se() {
  auto k = read_ue();
  if (!k) return std::nullopt;
  // Codes 1, 2, 3, 4 become 1, -1, 2, -2. The 64-bit step keeps the addition from wrapping.
  int64_t v = (*k & 1) ? (int64_t{*k} + 1) / 2 : -(int64_t{*k} / 2);
  return static_cast<int32_t>(v);
}

// The list's values are dropped but must be followed, because they decide how many codes there
// are: once next is 0 no more are read. A first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends
// the list's data at once.
bool H264BitReader::skip_scaling_list(unsigned size) {
  int last = 8, next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = read_se();
      if (!delta) return false;
      next = static_cast<int>((last + int64_t{*delta} + 256) % 256);
      // The remainder of a negative number is negative in C++, so it is brought back into 0..255.
      if (next < 0) next += 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

namespace {

// Chains reads so that the first failure ends the parse.
#define TQV_READ(var, expr) \
  auto var = (expr);        \
  if (!var) return std::nullopt

// For these profiles the sequence set carries extra chroma, bit depth and scaling fields.
bool high_profile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<H264SeqSummary> parse_sps(std::span<const uint8_t> unit) {
  H264BitReader r(unit);
  H264SeqSummary s;
  TQV_READ(profile_idc, r.read_bits(8));
  // Constraint flags and level, one byte each.
  TQV_READ(skipped, r.read_bits(16));
  TQV_READ(sps_id, r.read_ue());
  if (high_profile(*profile_idc)) {
    TQV_READ(chroma_format_idc, r.read_ue());
    if (*chroma_format_idc == 3) {
      TQV_READ(sep, r.read_bits(1));
      s.separate_colour_plane_flag = *sep != 0;
    }
    TQV_READ(bdl, r.read_ue());
    TQV_READ(bdc, r.read_ue());
    TQV_READ(bypass, r.read_bits(1));
    TQV_READ(matrix, r.read_bits(1));
    if (*matrix) {
      // The first six lists have 16 entries, the others 64; 4:4:4 has four more of the large ones.
      unsigned lists = *chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        TQV_READ(present, r.read_bits(1));
        if (*present && !r.skip_scaling_list(i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  TQV_READ(log2_frame_num, r.read_ue());
  // The stream stores the width less 4, so a coded 4 means 8 bits.
  s.frame_num_bits = *log2_frame_num + 4;
  TQV_READ(poc_type, r.read_ue());
  s.pic_order_cnt_type = *poc_type;
  if (*poc_type == 0) {
    TQV_READ(log2_poc, r.read_ue());
    s.poc_lsb_bits = *log2_poc + 4;
  } else if (*poc_type == 1) {
    TQV_READ(always_zero, r.read_bits(1));
    s.delta_pic_order_always_zero_flag = *always_zero != 0;
    TQV_READ(non_ref, r.read_se());
    TQV_READ(top_bottom, r.read_se());
    TQV_READ(cycle, r.read_ue());
    // A huge count does no harm to the loop's end: the first read past the data leaves the
    // function.
    for (uint32_t i = 0; i < *cycle; ++i) {
      TQV_READ(off, r.read_se());
    }
  }
  TQV_READ(max_refs, r.read_ue());
  TQV_READ(gaps, r.read_bits(1));
  TQV_READ(w_mbs, r.read_ue());
  TQV_READ(h_units, r.read_ue());
  TQV_READ(frame_mbs_only, r.read_bits(1));
  s.frame_mbs_only_flag = *frame_mbs_only != 0;
  if (!s.frame_mbs_only_flag) {
    TQV_READ(mbaff, r.read_bits(1));
  }
  TQV_READ(direct8x8, r.read_bits(1));
  TQV_READ(cropping, r.read_bits(1));
  if (*cropping) {
    for (int i = 0; i < 4; ++i) {
      TQV_READ(crop, r.read_ue());
    }
  }
  return s;
}

std::optional<H264PicSummary> parse_pps(std::span<const uint8_t> unit) {
  H264BitReader r(unit);
  H264PicSummary p;
  TQV_READ(pps_id, r.read_ue());
  TQV_READ(sps_id, r.read_ue());
  TQV_READ(entropy, r.read_bits(1));
  p.entropy_coding_mode_flag = *entropy != 0;
  TQV_READ(bottom, r.read_bits(1));
  p.bottom_field_pic_order_in_frame_present_flag = *bottom != 0;
  TQV_READ(groups, r.read_ue());
  // Slice groups would bring more fields here; giving up keeps the caller's earlier picture set.
  if (*groups != 0) return std::nullopt;
  TQV_READ(l0, r.read_ue());
  TQV_READ(l1, r.read_ue());
  TQV_READ(wp, r.read_bits(1));
  p.weighted_pred_flag = *wp != 0;
  TQV_READ(wb, r.read_bits(2));
  p.weighted_bipred_idc = *wb;
  TQV_READ(qp, r.read_se());
  p.pic_init_qp = 26 + *qp;
  TQV_READ(qs, r.read_se());
  TQV_READ(chroma_off, r.read_se());
  TQV_READ(deblock, r.read_bits(1));
  TQV_READ(constrained, r.read_bits(1));
  TQV_READ(redundant, r.read_bits(1));
  p.redundant_pic_cnt_present_flag = *redundant != 0;
  return p;
}

// Walks the slice header in syntax order as far as the QP delta; the conditions below mirror which
// fields the stream contains.
std::optional<int32_t> parse_slice_qp(const H264ParserState& state, std::span<const uint8_t> unit) {
  if (!state.sps || !state.pps || unit.empty()) return std::nullopt;
  const H264SeqSummary& s = *state.sps;
  const H264PicSummary& p = *state.pps;
  const uint8_t type = unit[0] & 0x1F;
  const bool ref = (unit[0] & 0x60) != 0;
  H264BitReader r(unit);

  TQV_READ(first_mb, r.read_ue());
  TQV_READ(slice_type, r.read_ue());
  const uint32_t st = *slice_type % 5;
  const bool is_p = st == 0, is_b = st == 1, is_i = st == 2, is_sp = st == 3, is_si = st == 4;
  TQV_READ(pps_id, r.read_ue());
  if (s.separate_colour_plane_flag) {
    TQV_READ(plane, r.read_bits(2));
  }
  TQV_READ(frame_num, r.read_bits(s.frame_num_bits));
  uint32_t field_pic = 0;
  if (!s.frame_mbs_only_flag) {
    TQV_READ(field, r.read_bits(1));
    field_pic = *field;
    if (field_pic) {
      TQV_READ(bottom_field, r.read_bits(1));
    }
  }
  if (type == 5) {
    TQV_READ(idr_id, r.read_ue());
  }
  if (s.pic_order_cnt_type == 0) {
    TQV_READ(lsb, r.read_bits(s.poc_lsb_bits));
    if (p.bottom_field_pic_order_in_frame_present_flag && field_pic == 0) {
      TQV_READ(delta_bottom, r.read_se());
    }
  } else if (s.pic_order_cnt_type == 1 && !s.delta_pic_order_always_zero_flag) {
    TQV_READ(d0, r.read_se());
    if (p.bottom_field_pic_order_in_frame_present_flag && field_pic == 0) {
      TQV_READ(d1, r.read_se());
    }
  }
  if (p.redundant_pic_cnt_present_flag) {
    TQV_READ(redundant, r.read_ue());
  }
  if (is_b) {
    TQV_READ(direct, r.read_bits(1));
  }
  if (is_p || is_sp || is_b) {
    TQV_READ(override_flag, r.read_bits(1));
    if (*override_flag) {
      TQV_READ(l0, r.read_ue());
      if (is_b) {
        TQV_READ(l1, r.read_ue());
      }
    }
  }
  if (!is_i && !is_si) {
    const int lists = is_b ? 2 : 1;
    for (int l = 0; l < lists; ++l) {
      TQV_READ(mod_flag, r.read_bits(1));
      if (*mod_flag) {
        // Pairs of operation and number repeat until operation 3, which has no number.
        for (;;) {
          TQV_READ(idc, r.read_ue());
          if (*idc == 3) break;
          TQV_READ(num, r.read_ue());
        }
      }
    }
  }
  if ((p.weighted_pred_flag && (is_p || is_sp)) || (p.weighted_bipred_idc == 1 && is_b)) {
    return std::nullopt;  // the weight table is not worth reading for a QP
  }
  if (ref) {
    if (type == 5) {
      TQV_READ(flags, r.read_bits(2));
    } else {
      TQV_READ(adaptive, r.read_bits(1));
      if (*adaptive) {
        for (;;) {
          TQV_READ(op, r.read_ue());
          if (*op == 0) break;
          // Operation 3 carries two values, 1, 2, 4 and 6 one, and 5 none.
          if (*op == 1 || *op == 3) {
            TQV_READ(diff, r.read_ue());
          }
          if (*op == 2) {
            TQV_READ(lt_num, r.read_ue());
          }
          if (*op == 3 || *op == 6) {
            TQV_READ(lt_idx, r.read_ue());
          }
          if (*op == 4) {
            TQV_READ(max_idx, r.read_ue());
          }
        }
      }
    }
  }
  if (p.entropy_coding_mode_flag && !is_i && !is_si) {
    TQV_READ(cabac, r.read_ue());
  }
  TQV_READ(qp_delta, r.read_se());
  // With an initial QP of 28 and a delta of -4 the slice's QP is 24.
  return p.pic_init_qp + *qp_delta;
}

#undef TQV_READ

H264QpResult h264_parse(H264ParserState& state, std::span<const uint8_t> data) {
  H264QpResult result;
  for (auto unit : split_annexb(data)) {
    switch (nal_type(unit)) {
      case 7:
        if (auto s = parse_sps(unit)) state.sps = *s;
        break;
      case 8:
        if (auto p = parse_pps(unit)) state.pps = *p;
        break;
      case 1:
      case 5:
        // Only the first readable slice counts, but the loop goes on so that later parameter sets
        // still reach the state.
        if (result.found) break;
        if (auto qp = parse_slice_qp(state, unit)) {
          result.found = true;
          result.qp = *qp;
        }
        break;
      default:
        break;
    }
  }
  return result;
}

}  // namespace tqv_core::media
