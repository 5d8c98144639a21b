/*
 * Checks the H.264 parser against bitstreams whose every field is known. The make_ functions write
 * parameter sets and slice headers bit by bit from small specs, and the tests join them into
 * Annex-B data and compare the QP that h264_parse() finds. That QP is 26 plus the PPS's qp_minus26
 * plus the slice's qp_delta, and it comes out right only if each field before qp_delta was read
 * with the right length. H264ParserState carries the parameter sets from one call to the next.
 */
#include "media/h264_parse.hpp"

#include <gtest/gtest.h>

#include "h264_bits.hpp"

using namespace tqv_core::media;
using tqv_test::append;
using tqv_test::BitWriter;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> units_of(const Bytes& data) {
  std::vector<Bytes> out;
  for (auto u : split_annexb(data)) out.emplace_back(u.begin(), u.end());
  return out;
}

// The fields that change how a slice header is laid out. A slice must be built with the same spec
// as the SPS before it, or its field widths will not match.
struct SpsSpec {
  uint32_t profile = 66;
  uint32_t poc_type = 0;
  uint32_t log2_frame_num_minus4 = 0;
  uint32_t log2_poc_lsb_minus4 = 2;
  bool frame_mbs_only = true;
};

Bytes make_sps(const SpsSpec& s) {
  BitWriter w;
  w.bits(s.profile, 8);
  w.bits(0xC01F, 16);  // constraint flags and level
  w.ue(0);
  // High profile has these extra fields before frame_num's width; a parser that does not step over
  // them misreads all that follows.
  if (s.profile == 100) {
    w.ue(1);  // chroma 4:2:0
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(1);  // scaling matrices present: list 0 given, the rest not
    w.bit(1);
    // Scaling starts from 8, and 8 - 8 = 0 ends the list, so no further deltas are written for it.
    w.se(-8);  // a list that ends at once (next becomes 0)
    for (int i = 1; i < 8; ++i) w.bit(0);
  }
  w.ue(s.log2_frame_num_minus4);
  w.ue(s.poc_type);
  if (s.poc_type == 0) w.ue(s.log2_poc_lsb_minus4);
  if (s.poc_type == 1) {
    w.bit(0);
    w.se(1);
    w.se(-1);
    // The number of offsets that follow, here two.
    w.ue(2);
    w.se(3);
    w.se(-3);
  }
  w.ue(1);
  w.bit(0);
  // Sizes are in macroblocks less one: 79 and 44 give 80 x 45, which is 1280x720 when
  // frame_mbs_only is set.
  w.ue(79);
  w.ue(44);
  w.bit(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.bit(0);
  w.bit(1);
  w.bit(0);
  return w.nal(0x67);
}

struct PpsSpec {
  int32_t qp_minus26 = 0;
  uint32_t weighted_bipred = 0;
  bool entropy = false;
  uint32_t slice_groups_minus1 = 0;
};

Bytes make_pps(const PpsSpec& p) {
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.bit(p.entropy);
  w.bit(0);
  // Only the count is written, without a group map, so a value above 0 serves just for a set that
  // the parser is to turn down.
  w.ue(p.slice_groups_minus1);
  w.ue(0);
  w.ue(0);
  w.bit(0);
  w.bits(p.weighted_bipred, 2);
  w.se(p.qp_minus26);
  w.se(0);
  w.se(0);
  w.bit(1);
  w.bit(0);
  w.bit(0);
  return w.nal(0x68);
}

struct SliceSpec {
  uint8_t nal_type = 5;
  uint32_t slice_type = 7;  // I, all slices alike
  int32_t qp_delta = 0;
  const SpsSpec* sps = nullptr;
  bool ref = true;
  bool entropy = false;
  uint32_t first_mb = 0;
  bool garbage = false;  // a header cut short
};

// Writes the fields in the order of the standard's slice header, leaving out those that the slice
// type, the NAL type or the SPS rule out. Without an SPS in the spec the defaults of SpsSpec
// apply.
Bytes make_slice(const SliceSpec& s) {
  SpsSpec default_sps;
  const SpsSpec& sps = s.sps ? *s.sps : default_sps;
  BitWriter w;
  w.ue(s.first_mb);
  w.ue(s.slice_type);
  if (s.garbage) return w.nal(static_cast<uint8_t>((s.ref ? 0x60 : 0) | s.nal_type));
  w.ue(0);
  // The width comes from the SPS: log2_frame_num_minus4 of 5 makes this 9 bits.
  w.bits(3, sps.log2_frame_num_minus4 + 4);
  if (s.nal_type == 5) w.ue(0);
  if (sps.poc_type == 0) w.bits(5, sps.log2_poc_lsb_minus4 + 4);
  if (sps.poc_type == 1) w.se(4);
  // Types 5 to 9 mean the same as 0 to 4 with all slices alike: 7 becomes 2 (I), 6 becomes 1 (B)
  // and 5 becomes 0 (P).
  const uint32_t st = s.slice_type % 5;
  if (st == 1) w.bit(1);
  if (st == 0 || st == 1 || st == 3) {
    w.bit(1);  // override
    w.ue(0);
    if (st == 1) w.ue(0);
  }
  if (st != 2 && st != 4) {
    w.bit(1);  // list modification with one entry
    w.ue(0);
    w.ue(1);
    w.ue(3);
    if (st == 1) w.bit(0);
  }
  // Marking is present only for a nonzero nal_ref_idc, which the 0x60 in the header byte below
  // supplies.
  if (s.ref) {
    if (s.nal_type == 5) {
      w.bits(0, 2);
    } else {
      w.bit(1);  // adaptive marking: op 3 carries two values, then op 0
      w.ue(3);
      w.ue(2);
      w.ue(1);
      w.ue(0);
    }
  }
  if (s.entropy && st != 2 && st != 4) w.ue(1);
  w.se(s.qp_delta);
  return w.nal(static_cast<uint8_t>((s.ref ? 0x60 : 0) | s.nal_type));
}

}  // namespace

// The byte before the first start code belongs to no unit, and neither the extra zero of a
// four-byte start code nor the zero at the end stays on the unit before it.
TEST(SplitAnnexB, FindsUnitsBetweenThreeAndFourByteStartCodes) {
  Bytes data{0xAA, 0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68, 0x22, 0, 0, 1, 0x65, 0x33, 0x00};
  auto units = units_of(data);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (Bytes{0x67, 0x11}));
  EXPECT_EQ(units[1], (Bytes{0x68, 0x22}));
  EXPECT_EQ(units[2], (Bytes{0x65, 0x33}));
}

TEST(SplitAnnexB, DataWithoutStartCodeHasNoUnitsAndNoQp) {
  Bytes data{0x65, 0x88, 0x84, 0x00, 0x00, 0x02};
  EXPECT_TRUE(split_annexb(data).empty());
  H264ParserState st;
  EXPECT_FALSE(h264_parse(st, data).found);
  // Empty units between adjacent start codes are dropped.
  EXPECT_EQ(units_of(Bytes{0, 0, 1, 0, 0, 1, 0x09, 0x10}).size(), 1u);
}

// A 3 is dropped only after two zeros, so {0, 3, 1} stays whole. The count starts again after each
// one dropped, as the last case shows. The payload leaves out the header byte.
TEST(H264BitReader, RemovesEmulationPrevention) {
  struct Case {
    Bytes unit;
    Bytes payload;
  } cases[] = {
      {{0x06, 0, 0, 3, 1}, {0, 0, 1}},
      {{0x06, 0, 0, 3, 3}, {0, 0, 3}},
      {{0x06, 0, 0, 0, 3, 1}, {0, 0, 0, 1}},
      {{0x06, 0, 3, 1}, {0, 3, 1}},
      {{0x06, 0, 0, 3, 0, 0, 3, 2}, {0, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(H264BitReader(c.unit).bytes(), c.payload);
}

TEST(H264BitReader, ReadsExpGolombAndFailsAtTheEnd) {
  BitWriter w;
  // The last value is the largest with 31 leading zeros, the longest code that is accepted.
  const uint32_t ues[] = {0, 1, 2, 3, 7, 254, 65535, 4294967294u};
  const int32_t ses[] = {0, 1, -1, 2, -2, 1000, -1000};
  for (auto v : ues) w.ue(v);
  for (auto v : ses) w.se(v);
  w.bits(0x5, 3);
  Bytes nal = w.nal(0x06);
  // Skips the start code only; the reader passes over the header byte itself.
  H264BitReader r(std::span<const uint8_t>(nal).subspan(4));
  for (auto v : ues) EXPECT_EQ(r.read_ue(), v);
  for (auto v : ses) EXPECT_EQ(r.read_se(), v);
  EXPECT_EQ(r.read_bits(0), 0u);
  EXPECT_EQ(r.read_bits(3), 5u);
  EXPECT_EQ(r.read_bits(1), 1u);  // trailing stop bit
  EXPECT_FALSE(r.read_bits(8).has_value());

  // 32 leading zeros is not a code.
  Bytes zeros{0x06, 0, 0, 0, 0, 0x80};
  H264BitReader z(zeros);
  EXPECT_FALSE(z.read_ue().has_value());
}

TEST(H264Parse, KeyFrameThenPSliceGiveTheirQps) {
  Bytes key;
  append(key, make_sps({}));
  append(key, make_pps({.qp_minus26 = -4}));
  append(key, make_slice({.nal_type = 5, .slice_type = 7, .qp_delta = 3}));
  H264ParserState st;
  auto r = h264_parse(st, key);
  ASSERT_TRUE(r.found);
  // 26 - 4 + 3 = 25. The P slice below comes without parameter sets and uses those kept in `st`:
  // 26 - 4 - 2 = 20.
  EXPECT_EQ(r.qp, 25);
  ASSERT_TRUE(st.sps && st.pps);
  EXPECT_EQ(st.sps->frame_num_bits, 4u);
  EXPECT_EQ(st.sps->poc_lsb_bits, 6u);

  auto p = h264_parse(st, make_slice({.nal_type = 1, .slice_type = 5, .qp_delta = -2}));
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.qp, 20);

  // Without parameter sets a slice yields nothing.
  H264ParserState fresh;
  EXPECT_FALSE(h264_parse(fresh, make_slice({.nal_type = 1, .slice_type = 5})).found);
}

TEST(H264Parse, BSlicesAndWeightedPrediction) {
  SpsSpec main{.profile = 100, .poc_type = 0};
  struct Case {
    uint32_t bipred;
    bool entropy;
    bool found;
  } cases[] = {{2, false, true}, {0, true, true}, {1, false, false}};
  for (const auto& c : cases) {
    H264ParserState st;
    Bytes data;
    append(data, make_sps(main));
    append(data, make_pps({.qp_minus26 = 2, .weighted_bipred = c.bipred, .entropy = c.entropy}));
    append(data, make_slice({.nal_type = 1, .slice_type = 6, .qp_delta = 1, .sps = &main, .entropy = c.entropy}));
    auto r = h264_parse(st, data);
    EXPECT_EQ(r.found, c.found) << c.bipred;
    if (c.found) {
      EXPECT_EQ(r.qp, 29);
    }
  }
}

TEST(H264Parse, PocTypesShapeTheSliceHeader) {
  for (uint32_t poc : {0u, 1u, 2u}) {
    SpsSpec sps{.poc_type = poc, .log2_frame_num_minus4 = 5};
    H264ParserState st;
    Bytes data;
    append(data, make_sps(sps));
    append(data, make_pps({.qp_minus26 = 10}));
    append(data, make_slice({.nal_type = 1, .slice_type = 0, .qp_delta = -7, .sps = &sps}));
    auto r = h264_parse(st, data);
    ASSERT_TRUE(r.found) << poc;
    // 26 + 10 - 7 = 29 for all three types, though type 0 adds a field to the slice header, type 1
    // a different one and type 2 none.
    EXPECT_EQ(r.qp, 29) << poc;
  }
}

TEST(H264Parse, FirstReadableSliceWins) {
  Bytes head;
  append(head, make_sps({}));
  append(head, make_pps({}));
  {
    Bytes data = head;
    append(data, make_slice({.qp_delta = 4}));
    append(data, make_slice({.qp_delta = 9, .first_mb = 100}));
    H264ParserState st;
    // 26 + 4 = 30 from the first slice; the second would give 35.
    EXPECT_EQ(h264_parse(st, data).qp, 30);
  }
  {
    Bytes data = head;
    append(data, make_slice({.qp_delta = 4, .garbage = true}));
    append(data, make_slice({.qp_delta = 9, .first_mb = 100}));
    H264ParserState st;
    auto r = h264_parse(st, data);
    ASSERT_TRUE(r.found);
    // The first slice ends right after its type, so the parser moves on to the second: 26 + 9 =
    // 35.
    EXPECT_EQ(r.qp, 35);
  }
}

TEST(H264Parse, BadParameterSetKeepsThePreviousOne) {
  H264ParserState st;
  Bytes data;
  append(data, make_sps({}));
  append(data, make_pps({.qp_minus26 = 1}));
  h264_parse(st, data);
  ASSERT_TRUE(st.pps);
  Bytes groups = make_pps({.qp_minus26 = 9, .slice_groups_minus1 = 1});
  Bytes cut{0, 0, 0, 1, 0x67, 0x42};
  append(groups, cut);
  append(groups, make_slice({.qp_delta = 0}));
  auto r = h264_parse(st, groups);
  ASSERT_TRUE(r.found);
  // 26 + 1 from the earlier PPS. Had the one with two slice groups been taken, the QP would be 35.
  // The SPS cut off after its profile byte must leave the old one in place as well, or the slice
  // could not be read.
  EXPECT_EQ(r.qp, 27);
  EXPECT_EQ(st.sps->frame_num_bits, 4u);
}
