#include "media/convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using tqv_core::media::bgra_to_i420;
using tqv_core::media::box_span;
using tqv_core::media::BoxSpan;
using tqv_core::media::I420Frame;
using tqv_core::media::detail::VectorPath;

// Every path this processor has, the plain one included; the widest is
// allowed again afterwards.
template <class F>
void for_each_path(F&& body) {
  for (VectorPath p : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512}) {
    if (!tqv_core::media::detail::limit_vector_path(p)) continue;
    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(p));
    body();
  }
  tqv_core::media::detail::allow_simd(true);
}

std::vector<uint8_t> solid(uint64_t w, uint64_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  std::vector<uint8_t> px(w * h * 4);
  for (size_t i = 0; i < w * h; ++i) {
    px[4 * i] = b;
    px[4 * i + 1] = g;
    px[4 * i + 2] = r;
    px[4 * i + 3] = a;
  }
  return px;
}

std::vector<uint8_t> noise(uint64_t stride, uint64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(stride * h);
  for (auto& p : px) p = static_cast<uint8_t>(rng());
  return px;
}

// The conversion written out plainly, pixel by pixel, as the reference the
// fast paths must match bit for bit.
I420Frame reference(const std::vector<uint8_t>& src, uint64_t stride, uint64_t sw, uint64_t sh, uint64_t tw,
                    uint64_t th) {
  I420Frame f;
  f.width = tw;
  f.height = th;
  f.data.assign(tw * th * 3 / 2, 0);
  std::vector<int> mr(tw * th), mg(tw * th), mb(tw * th);
  for (uint64_t y = 0; y < th; ++y) {
    BoxSpan ys = box_span(y, sh, th);
    for (uint64_t x = 0; x < tw; ++x) {
      BoxSpan xs = box_span(x, sw, tw);
      uint32_t r = 0, g = 0, b = 0;
      for (uint64_t yy = ys.lo; yy < ys.hi; ++yy)
        for (uint64_t xx = xs.lo; xx < xs.hi; ++xx) {
          const uint8_t* p = &src[yy * stride + xx * 4];
          b += p[0];
          g += p[1];
          r += p[2];
        }
      uint32_t n = static_cast<uint32_t>((xs.hi - xs.lo) * (ys.hi - ys.lo));
      mr[y * tw + x] = static_cast<int>(r / n);
      mg[y * tw + x] = static_cast<int>(g / n);
      mb[y * tw + x] = static_cast<int>(b / n);
      f.data[y * tw + x] =
          static_cast<uint8_t>(((47 * mr[y * tw + x] + 157 * mg[y * tw + x] + 16 * mb[y * tw + x] + 128) >> 8) + 16);
    }
  }
  uint64_t cw = tw / 2;
  for (uint64_t y = 1; y < th; y += 2)
    for (uint64_t c = 0; c < cw; ++c) {
      auto avg = [&](const std::vector<int>& m) {
        return (m[(y - 1) * tw + 2 * c] + m[(y - 1) * tw + 2 * c + 1] + m[y * tw + 2 * c] + m[y * tw + 2 * c + 1]) / 4;
      };
      int r4 = avg(mr), g4 = avg(mg), b4 = avg(mb);
      int cb = (112 * b4 - 86 * g4 - 26 * r4 + 128) >> 8;
      int cr = (112 * r4 - 102 * g4 - 10 * b4 + 128) >> 8;
      cb = std::min(std::max(cb, -128) + 128, 255);
      cr = std::min(std::max(cr, -128) + 128, 255);
      f.data[tw * th + (y / 2) * cw + c] = static_cast<uint8_t>(cb);
      f.data[tw * th + cw * (th / 2) + (y / 2) * cw + c] = static_cast<uint8_t>(cr);
    }
  return f;
}

struct Colour {
  const char* name;
  uint8_t r, g, b;
  uint8_t y, u, v;
};

TEST(Convert, SolidColoursGiveTheirBt709Values) {
  const Colour cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 255, 0, 0, 63, 102, 240},
      {"green", 0, 255, 0, 172, 42, 26},
      {"blue", 0, 0, 255, 32, 240, 118},
  };
  struct Size {
    uint64_t sw, sh, tw, th;
  };
  // Same size, halving, odd scaling and enlarging all keep a flat colour.
  const Size sizes[] = {{64, 32, 64, 32}, {128, 64, 64, 32}, {1366, 768, 1000, 562}, {10, 6, 32, 18}};
  for (const auto& c : cases)
    for (const auto& s : sizes) {
      auto src = solid(s.sw, s.sh, c.r, c.g, c.b);
      I420Frame f = bgra_to_i420(src, s.sw * 4, s.sw, s.sh, s.tw, s.th);
      SCOPED_TRACE(testing::Message() << c.name << " " << s.sw << "x" << s.sh << "->" << s.tw << "x" << s.th);
      ASSERT_EQ(f.width, s.tw);
      ASSERT_EQ(f.height, s.th);
      ASSERT_EQ(f.data.size(), s.tw * s.th * 3 / 2);
      for (size_t i = 0; i < f.y_size(); ++i) ASSERT_EQ(f.data[i], c.y) << i;
      for (size_t i = 0; i < f.chroma_size(); ++i) {
        ASSERT_EQ(f.u()[i], c.u) << i;
        ASSERT_EQ(f.v()[i], c.v) << i;
      }
    }
}

TEST(Convert, MatchesThePlainReferenceBitForBit) {
  struct Case {
    uint64_t sw, sh, tw, th, pad;
  };
  const Case cases[] = {
      {64, 48, 64, 48, 0},      // no scaling
      {64, 48, 64, 48, 12},     // padded rows
      {128, 96, 64, 48, 0},     // exact halving
      {1366, 768, 1000, 562, 0},
      {1366, 768, 1000, 562, 8},
      {37, 23, 13, 7, 4},       // odd target: last row and column without chroma
      {640, 360, 2, 2, 0},      // quarter-image boxes, one U and one V
      {7, 5, 20, 11, 0},        // enlarging repeats source pixels
      {100, 40, 100, 20, 0},    // only one direction scaled
      {1920, 64, 1920, 64, 0},  // whole vector blocks
      {130, 66, 65, 33, 4},     // halving with a tail and an odd last row
      {2560, 16, 1280, 8, 0},
      {1, 1, 2, 2, 0},
      {300, 48, 203, 16, 4},    // boxes of 1 or 2 by 3 pixels, tail of 3
      {300, 56, 203, 8, 0},     // ... by 7
      {300, 64, 203, 8, 0},     // ... by 8
      {300, 72, 200, 8, 0},     // boxes of 9 rows
      {63, 6, 63, 6, 0},        // around the widths of the vector blocks
      {64, 3, 64, 3, 4},
      {65, 4, 65, 4, 0},
      {129, 4, 129, 4, 0},
      {191, 5, 191, 5, 8},
      {1920, 12, 1280, 8, 0},   // boxes of 1 or 2 columns by 1 or 2 rows
      {1920, 13, 1280, 9, 4},
      {90, 6, 60, 4, 4},        // two thirds: a block of 32 targets and a tail
      {147, 9, 98, 6, 0},
      {3, 3, 2, 2, 0},
      {262, 18, 131, 9, 0},     // halving with a tail
      {150, 9, 130, 7, 0},
      {4096, 4, 2050, 2, 0},    // a ratio just under 2
      {77, 33, 600, 21, 0},     // enlarging across vector blocks
  };
  for_each_path([&] {
    for (const auto& c : cases) {
      uint64_t stride = c.sw * 4 + c.pad;
      auto src = noise(stride, c.sh, static_cast<uint32_t>(c.sw * 31 + c.tw));
      I420Frame got = bgra_to_i420(src, stride, c.sw, c.sh, c.tw, c.th);
      I420Frame want = reference(src, stride, c.sw, c.sh, c.tw, c.th);
      SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th << " pad " << c.pad);
      ASSERT_EQ(got.data.size(), want.data.size());
      EXPECT_TRUE(got.data == want.data);
    }
  });
}

// A recycled buffer is written over without being cleared: whatever it held
// must not show through, for odd sizes and scalings alike.
TEST(Convert, RecycledBufferIsWrittenWhole) {
  struct Case {
    uint64_t sw, sh, tw, th;
  };
  const Case cases[] = {{64, 48, 64, 48}, {128, 96, 64, 48}, {37, 23, 13, 7}, {1366, 768, 1000, 562}, {7, 5, 21, 11}};
  for_each_path([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th);
      auto src = noise(c.sw * 4, c.sh, static_cast<uint32_t>(c.sw + c.th));
      std::vector<uint8_t> stale(c.tw * c.th * 3 / 2, 0xA5);
      const uint8_t* where = stale.data();
      tqv_core::media::recycle_frame_buffer(std::move(stale));
      I420Frame got = bgra_to_i420(src, c.sw * 4, c.sw, c.sh, c.tw, c.th);
      EXPECT_EQ(got.data.data(), where);  // the recycled memory was used
      EXPECT_TRUE(got.data == reference(src, c.sw * 4, c.sw, c.sh, c.tw, c.th).data);
    }
  });
  // A short source still gives zeros, also from a recycled buffer.
  tqv_core::media::recycle_frame_buffer(std::vector<uint8_t>(24, 0xA5));
  EXPECT_EQ(bgra_to_i420(std::vector<uint8_t>(10, 255), 16, 4, 4, 4, 4).data, std::vector<uint8_t>(24, 0));
}

// Buffers laid in ahead for a frame size are there for the first frames of
// that size (written whole like any recycled one), up to the count asked
// for, and never more than the pool keeps.
TEST(Convert, PrefilledBuffersWaitForTheirFrames) {
  using tqv_core::media::prefill_frame_buffers;
  const uint64_t w = 96, h = 54;
  const size_t bytes = w * h * 3 / 2;
  EXPECT_EQ(prefill_frame_buffers(w, h, 2), 2u);
  EXPECT_EQ(prefill_frame_buffers(w, h, 2), 2u);  // already there: none added
  auto src = noise(w * 4, h, 7);
  I420Frame first = bgra_to_i420(src, w * 4, w, h, w, h);
  EXPECT_TRUE(first.data == reference(src, w * 4, w, h, w, h).data);
  EXPECT_EQ(first.data.size(), bytes);
  EXPECT_EQ(prefill_frame_buffers(w, h, 1), 1u);  // one still waits
  EXPECT_EQ(prefill_frame_buffers(w, h, 64), 4u);  // the pool's own limit
  EXPECT_EQ(prefill_frame_buffers(0, h, 2), 0u);
  EXPECT_EQ(prefill_frame_buffers(w, h, 0), 4u);
}

// Each vector path against the plain one over every 24-bit colour (luma is
// per pixel, so this covers it completely), and over blocks of extreme
// values where the chroma sums sit at their bounds.
TEST(Convert, VectorPathMatchesPlainOnEveryColour) {
  const uint64_t w = 4096, h = 256;  // 2^20 colours a chunk
  std::vector<uint8_t> src(w * h * 4);
  auto both = [&](uint64_t sw, uint64_t sh, uint64_t tw, uint64_t th) {
    tqv_core::media::detail::allow_simd(false);
    I420Frame plain = bgra_to_i420(src, sw * 4, sw, sh, tw, th);
    bool same = true;
    for (VectorPath p : {VectorPath::avx2, VectorPath::avx512})
      if (tqv_core::media::detail::limit_vector_path(p))
        same = same && bgra_to_i420(src, sw * 4, sw, sh, tw, th).data == plain.data;
    tqv_core::media::detail::allow_simd(true);
    return same;
  };
  for (uint32_t chunk = 0; chunk < 16; ++chunk) {
    for (uint32_t i = 0; i < w * h; ++i) {
      uint32_t c = (chunk << 20) | i;
      src[4 * i] = static_cast<uint8_t>(c);
      src[4 * i + 1] = static_cast<uint8_t>(c >> 8);
      src[4 * i + 2] = static_cast<uint8_t>(c >> 16);
      src[4 * i + 3] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_TRUE(both(w, h, w, h)) << "chunk " << chunk;
  }
  std::mt19937 rng(5);
  const uint8_t extremes[] = {0, 1, 2, 3, 4, 127, 128, 129, 251, 252, 253, 254, 255};
  for (int round = 0; round < 4; ++round) {
    for (auto& p : src) p = extremes[rng() % std::size(extremes)];
    ASSERT_TRUE(both(w, h, w, h)) << "round " << round;
    ASSERT_TRUE(both(w, h, w / 2, h / 2)) << "round " << round;
    ASSERT_TRUE(both(w - 1, h - 1, (w - 1) * 2 / 3, (h - 1) * 2 / 3)) << "round " << round;
  }
}

TEST(Convert, FourthByteIsIgnored) {
  auto a = noise(48 * 4, 32, 7);
  auto b = a;
  for (size_t i = 3; i < b.size(); i += 4) b[i] = static_cast<uint8_t>(~b[i]);
  for (auto [tw, th] : {std::pair<uint64_t, uint64_t>{48, 32}, {24, 16}, {30, 20}})
    EXPECT_TRUE(bgra_to_i420(a, 48 * 4, 48, 32, tw, th).data == bgra_to_i420(b, 48 * 4, 48, 32, tw, th).data);
}

TEST(Convert, HalvingAveragesTwoByTwoBlocks) {
  // A checkerboard of 2x2 blocks whose four pixels differ: each target pixel
  // must be the truncated mean of exactly its block.
  const uint64_t sw = 3840, sh = 2160;
  std::vector<uint8_t> src(sw * sh * 4, 0);
  for (uint64_t y = 0; y < sh; ++y)
    for (uint64_t x = 0; x < sw; ++x) {
      uint8_t v = static_cast<uint8_t>(((x & 1) + 2 * (y & 1)) * 60 + ((x / 2 + y / 2) % 2) * 10);
      src[(y * sw + x) * 4 + 0] = v;
      src[(y * sw + x) * 4 + 1] = v;
      src[(y * sw + x) * 4 + 2] = v;
    }
  I420Frame f = bgra_to_i420(src, sw * 4, sw, sh, 1920, 1080);
  // Block means: (0+60+120+180)/4 = 90 or with +10 = 100; grey Y = ((220v+128)>>8)+16.
  auto grey_y = [](int v) { return ((220 * v + 128) >> 8) + 16; };
  EXPECT_EQ(f.data[0], grey_y(90));
  EXPECT_EQ(f.data[1], grey_y(100));
  EXPECT_EQ(f.data[1920], grey_y(100));
  EXPECT_EQ(f.data[1921], grey_y(90));
}

TEST(Convert, SpansTileTheSource) {
  struct Case {
    uint64_t src, dst, min_width, max_width;
  };
  const Case cases[] = {
      {1366, 1000, 1, 2},
      {768, 562, 1, 2},
      {2560, 1280, 2, 2},
      {1920, 1920, 1, 1},
      {5, 12, 1, 1},  // enlarging: spans of one pixel, repeated
      {1000, 3, 333, 334},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst);
    uint64_t prev_hi = 0;
    for (uint64_t i = 0; i < c.dst; ++i) {
      BoxSpan s = box_span(i, c.src, c.dst);
      uint64_t w = s.hi - s.lo;
      ASSERT_GE(w, c.min_width) << i;
      ASSERT_LE(w, c.max_width) << i;
      if (c.dst <= c.src) {
        ASSERT_EQ(s.lo, prev_hi) << i;  // consecutive spans touch
      }
      ASSERT_LE(s.hi, c.src);
      prev_hi = s.hi;
    }
    EXPECT_EQ(prev_hi, c.src);  // the last span ends at the source width
  }
}

TEST(Convert, ShortSourceGivesZeroFilledFrame) {
  std::vector<uint8_t> src(10, 255);
  I420Frame f = bgra_to_i420(src, 16, 4, 4, 4, 4);
  EXPECT_EQ(f.data, std::vector<uint8_t>(24, 0));
  I420Frame e = bgra_to_i420({}, 0, 0, 0, 2, 2);
  EXPECT_EQ(e.data.size(), 6u);
}

}  // namespace
