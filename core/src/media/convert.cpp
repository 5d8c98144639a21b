#include "media/convert.hpp"

#include <algorithm>
#include <vector>

// The loops below need the full vectoriser, also in -O2 builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3", "vect-cost-model=dynamic")
#endif

// Hot loops get an AVX2 clone picked at load time; the plain one stays for
// older processors. The loops are written so that the compiler vectorises
// them (16-bit lanes for luma and chroma).
#if defined(__x86_64__) && !defined(__clang__)
#define TQV_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TQV_SIMD_CLONES
#endif

namespace tqv_core::media {

namespace {

// Per-row means, one plane per channel.
struct RowMeans {
  std::vector<uint8_t> r, g, b;
  explicit RowMeans(size_t n) : r(n), g(n), b(n) {}
};

TQV_SIMD_CLONES
void split_row(const uint8_t* __restrict s, uint8_t* __restrict r, uint8_t* __restrict g,
               uint8_t* __restrict b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    b[i] = s[4 * i];
    g[i] = s[4 * i + 1];
    r[i] = s[4 * i + 2];
  }
}

// Exact halving: each target pixel is the mean of a 2x2 block. Rows are
// added first (contiguous, so it vectorises fully), then column pairs.
TQV_SIMD_CLONES
void add_rows16(const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint16_t* __restrict t, size_t n) {
  for (size_t k = 0; k < n; ++k) t[k] = static_cast<uint16_t>(s0[k] + s1[k]);
}

TQV_SIMD_CLONES
void pair_columns(const uint16_t* __restrict t, uint8_t* __restrict r, uint8_t* __restrict g,
                  uint8_t* __restrict b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t* p = t + 8 * i;
    b[i] = static_cast<uint8_t>((p[0] + p[4]) >> 2);
    g[i] = static_cast<uint8_t>((p[1] + p[5]) >> 2);
    r[i] = static_cast<uint8_t>((p[2] + p[6]) >> 2);
  }
}

TQV_SIMD_CLONES
void add_row(uint32_t* __restrict acc, const uint8_t* __restrict s, size_t n, bool first) {
  if (first) {
    for (size_t i = 0; i < n; ++i) acc[i] = s[i];
  } else {
    for (size_t i = 0; i < n; ++i) acc[i] += s[i];
  }
}

TQV_SIMD_CLONES
void luma_row(const uint8_t* __restrict r, const uint8_t* __restrict g, const uint8_t* __restrict b,
              uint8_t* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t v = static_cast<uint16_t>(47 * r[i] + 157 * g[i] + 16 * b[i] + 128);
    y[i] = static_cast<uint8_t>((v >> 8) + 16);
  }
}

TQV_SIMD_CLONES
void chroma_row(const RowMeans& even, const RowMeans& odd, uint8_t* __restrict u, uint8_t* __restrict v,
                size_t cw) {
  const uint8_t* __restrict r0 = even.r.data();
  const uint8_t* __restrict g0 = even.g.data();
  const uint8_t* __restrict b0 = even.b.data();
  const uint8_t* __restrict r1 = odd.r.data();
  const uint8_t* __restrict g1 = odd.g.data();
  const uint8_t* __restrict b1 = odd.b.data();
  for (size_t c = 0; c < cw; ++c) {
    int16_t r4 = static_cast<int16_t>((r0[2 * c] + r0[2 * c + 1] + r1[2 * c] + r1[2 * c + 1]) >> 2);
    int16_t g4 = static_cast<int16_t>((g0[2 * c] + g0[2 * c + 1] + g1[2 * c] + g1[2 * c + 1]) >> 2);
    int16_t b4 = static_cast<int16_t>((b0[2 * c] + b0[2 * c + 1] + b1[2 * c] + b1[2 * c + 1]) >> 2);
    // |terms| stay below 2^15, so 16-bit lanes are exact; >> rounds down.
    int16_t cb = static_cast<int16_t>(static_cast<int16_t>(112 * b4 - 86 * g4 - 26 * r4 + 128) >> 8);
    int16_t cr = static_cast<int16_t>(static_cast<int16_t>(112 * r4 - 102 * g4 - 10 * b4 + 128) >> 8);
    cb = static_cast<int16_t>(std::min<int16_t>(static_cast<int16_t>(std::max<int16_t>(cb, -128) + 128), 255));
    cr = static_cast<int16_t>(std::min<int16_t>(static_cast<int16_t>(std::max<int16_t>(cr, -128) + 128), 255));
    u[c] = static_cast<uint8_t>(cb);
    v[c] = static_cast<uint8_t>(cr);
  }
}

// Truncating division by a box's pixel count through a multiply: exact for
// every sum up to 255 * count while count < 65536 (error term below 2^40).
struct Divider {
  uint64_t count = 1;
  uint64_t magic = 0;
  explicit Divider(uint64_t c) : count(c), magic(c < 65536 ? (uint64_t{1} << 40) / c + 1 : 0) {}
  uint8_t operator()(uint64_t sum) const {
    return static_cast<uint8_t>(magic ? (sum * magic) >> 40 : sum / count);
  }
};

// Any scale: sum the covered rows column by column, then each span of
// columns, then divide by the box size.
class BoxScaler {
 public:
  BoxScaler(uint64_t sw, uint64_t tw) : sw_(sw), acc_(4 * sw), spans_(tw) {
    for (uint64_t x = 0; x < tw; ++x) {
      spans_[x] = box_span(x, sw, tw);
      max_w_ = std::max(max_w_, spans_[x].hi - spans_[x].lo);
    }
  }

  void row(const uint8_t* src, uint64_t stride, BoxSpan rows, RowMeans& out) {
    for (uint64_t r = rows.lo; r < rows.hi; ++r)
      add_row(acc_.data(), src + r * stride, 4 * sw_, r == rows.lo);
    uint64_t vc = rows.hi - rows.lo;
    if (vc != divider_rows_) {
      dividers_.clear();
      for (uint64_t w = 0; w <= max_w_; ++w) dividers_.emplace_back(std::max<uint64_t>(w * vc, 1));
      divider_rows_ = vc;
    }
    for (size_t x = 0; x < spans_.size(); ++x) {
      uint64_t sb = 0, sg = 0, sr = 0;
      for (uint64_t c = spans_[x].lo; c < spans_[x].hi; ++c) {
        sb += acc_[4 * c];
        sg += acc_[4 * c + 1];
        sr += acc_[4 * c + 2];
      }
      const Divider& d = dividers_[spans_[x].hi - spans_[x].lo];
      out.b[x] = d(sb);
      out.g[x] = d(sg);
      out.r[x] = d(sr);
    }
  }

 private:
  uint64_t sw_;
  std::vector<uint32_t> acc_;
  std::vector<BoxSpan> spans_;
  uint64_t max_w_ = 1;
  uint64_t divider_rows_ = 0;
  std::vector<Divider> dividers_;
};

}  // namespace

I420Frame bgra_to_i420(std::span<const uint8_t> src, uint64_t stride, uint64_t sw, uint64_t sh, uint64_t tw,
                       uint64_t th) {
  I420Frame frame;
  frame.width = tw;
  frame.height = th;
  frame.data.assign(static_cast<size_t>(tw * th * 3 / 2), 0);

  bool source_ok = sw > 0 && sh > 0 && stride >= sw * 4 && src.size() >= (sh - 1) * stride + sw * 4;
  if (tw == 0 || th == 0 || !source_ok) {
    frame.captured = std::chrono::steady_clock::now();
    return frame;
  }

  uint8_t* y_plane = frame.data.data();
  const size_t cw = static_cast<size_t>(tw / 2);
  uint8_t* u_plane = y_plane + tw * th;
  uint8_t* v_plane = u_plane + cw * (th / 2);

  RowMeans rows[2] = {RowMeans(tw), RowMeans(tw)};
  const bool same = sw == tw && sh == th;
  const bool half = sw == 2 * tw && sh == 2 * th;
  std::vector<uint16_t> pair_sums(half ? 8 * tw : 0);
  BoxScaler scaler(same || half ? 1 : sw, same || half ? 1 : tw);
  const uint8_t* s = src.data();

  for (uint64_t y = 0; y < th; ++y) {
    RowMeans& m = rows[y & 1];
    if (same) {
      split_row(s + y * stride, m.r.data(), m.g.data(), m.b.data(), tw);
    } else if (half) {
      add_rows16(s + 2 * y * stride, s + (2 * y + 1) * stride, pair_sums.data(), 8 * tw);
      pair_columns(pair_sums.data(), m.r.data(), m.g.data(), m.b.data(), tw);
    } else {
      scaler.row(s, stride, box_span(y, sh, th), m);
    }
    luma_row(m.r.data(), m.g.data(), m.b.data(), y_plane + y * tw, tw);
    if ((y & 1) && cw > 0) chroma_row(rows[0], rows[1], u_plane + (y / 2) * cw, v_plane + (y / 2) * cw, cw);
  }

  frame.captured = std::chrono::steady_clock::now();
  return frame;
}

}  // namespace tqv_core::media
