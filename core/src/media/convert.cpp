#include "media/convert.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TQV_HAVE_AVX2_PATH 1
#endif

// The portable loops need the full vectoriser, also in -O2 builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3", "vect-cost-model=dynamic")
#endif

namespace tqv_core::media {

namespace detail {
std::atomic<bool> g_simd_allowed{true};
void allow_simd(bool on) { g_simd_allowed.store(on); }
}  // namespace detail

namespace {

// Every path first makes rows of per-pixel means in BGRA order (the fourth
// byte is never read), then turns two such rows into two rows of luma and
// one of chroma.

// ---- portable ----

void luma_portable(const uint8_t* __restrict m, uint8_t* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = m + 4 * i;
    uint16_t v = static_cast<uint16_t>(47 * p[2] + 157 * p[1] + 16 * p[0] + 128);
    y[i] = static_cast<uint8_t>((v >> 8) + 16);
  }
}

void chroma_portable(const uint8_t* __restrict m0, const uint8_t* __restrict m1, uint8_t* __restrict u,
                     uint8_t* __restrict v, size_t cw) {
  for (size_t c = 0; c < cw; ++c) {
    const uint8_t* a = m0 + 8 * c;
    const uint8_t* b = m1 + 8 * c;
    int b4 = (a[0] + a[4] + b[0] + b[4]) >> 2;
    int g4 = (a[1] + a[5] + b[1] + b[5]) >> 2;
    int r4 = (a[2] + a[6] + b[2] + b[6]) >> 2;
    int cb = (112 * b4 - 86 * g4 - 26 * r4 + 128) >> 8;  // rounds towards minus infinity
    int cr = (112 * r4 - 102 * g4 - 10 * b4 + 128) >> 8;
    u[c] = static_cast<uint8_t>(std::min(std::max(cb, -128) + 128, 255));
    v[c] = static_cast<uint8_t>(std::min(std::max(cr, -128) + 128, 255));
  }
}

void half_portable(const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint8_t* __restrict m, size_t n) {
  for (size_t i = 0; i < n; ++i)
    for (int ch = 0; ch < 3; ++ch)
      m[4 * i + ch] = static_cast<uint8_t>((s0[8 * i + ch] + s0[8 * i + 4 + ch] + s1[8 * i + ch] + s1[8 * i + 4 + ch]) >> 2);
}

// ---- AVX2 ----

#ifdef TQV_HAVE_AVX2_PATH

// B and R (and G and A) of 8 pixels as 16-bit pairs.
struct Split {
  __m256i br, ga;
};

__attribute__((target("avx2"))) inline Split split8(const uint8_t* p) {
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF)), _mm256_srli_epi16(px, 8)};
}

// Luma of 8 pixels, times 256, in 32-bit lanes: ((S + 128) >> 8) + 16 is
// (S + 4224) >> 8, and S + 4224 stays below 65536, so byte 1 of each lane
// is the luma.
__attribute__((target("avx2"))) inline __m256i luma8(const Split& s) {
  __m256i y = _mm256_add_epi32(_mm256_madd_epi16(s.br, _mm256_set1_epi32((47 << 16) | 16)),
                               _mm256_madd_epi16(s.ga, _mm256_set1_epi32(157)));
  return _mm256_add_epi32(y, _mm256_set1_epi32(128 + 16 * 256));
}

// Four luma vectors of 8 pixels as 32 bytes in pixel order: byte 1 of every
// lane of vector k goes to bytes 4k..4k+3 of each 128-bit half, then the
// halves are interleaved by 32-bit groups.
__attribute__((target("avx2"))) inline void store_luma32(const __m256i y[4], uint8_t* out) {
  const char z = static_cast<char>(0x80);
  __m256i bytes = _mm256_or_si256(
      _mm256_or_si256(
          _mm256_shuffle_epi8(y[0], _mm256_setr_epi8(1, 5, 9, 13, z, z, z, z, z, z, z, z, z, z, z, z,  //
                                                     1, 5, 9, 13, z, z, z, z, z, z, z, z, z, z, z, z)),
          _mm256_shuffle_epi8(y[1], _mm256_setr_epi8(z, z, z, z, 1, 5, 9, 13, z, z, z, z, z, z, z, z,  //
                                                     z, z, z, z, 1, 5, 9, 13, z, z, z, z, z, z, z, z))),
      _mm256_or_si256(
          _mm256_shuffle_epi8(y[2], _mm256_setr_epi8(z, z, z, z, z, z, z, z, 1, 5, 9, 13, z, z, z, z,  //
                                                     z, z, z, z, z, z, z, z, 1, 5, 9, 13, z, z, z, z)),
          _mm256_shuffle_epi8(y[3], _mm256_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, 1, 5, 9, 13,  //
                                                     z, z, z, z, z, z, z, z, z, z, z, z, 1, 5, 9, 13))));
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

// Column-pair sums of two rows of 8 pixels: in the even 32-bit lanes the sum
// of four B and four R (br) and of four G (ga); the odd lanes are left over.
struct PairSums {
  __m256i br, ga;
};

__attribute__((target("avx2"))) inline PairSums pair_sums(const Split& a, const Split& b) {
  __m256i br = _mm256_add_epi16(a.br, b.br);
  __m256i ga = _mm256_add_epi16(a.ga, b.ga);
  return {_mm256_add_epi16(br, _mm256_srli_epi64(br, 32)), _mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32))};
}

// Cb and Cr (+128, not yet clamped) of 8 chroma samples: those of p in the
// even lanes, those of q in the odd ones.
__attribute__((target("avx2"))) inline void chroma16(const PairSums& p, const PairSums& q, __m256i& cb, __m256i& cr) {
  __m256i br = _mm256_srli_epi16(_mm256_blend_epi32(p.br, _mm256_slli_epi64(q.br, 32), 0xAA), 2);
  __m256i ga = _mm256_srli_epi16(_mm256_blend_epi32(p.ga, _mm256_slli_epi64(q.ga, 32), 0xAA), 2);
  const __m256i round = _mm256_set1_epi32(128);
  __m256i u = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((-26 << 16) | 112)),
                               _mm256_madd_epi16(ga, _mm256_set1_epi32(-86 & 0xFFFF)));
  __m256i v = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32((112 << 16) | (-10 & 0xFFFF))),
                               _mm256_madd_epi16(ga, _mm256_set1_epi32(-102 & 0xFFFF)));
  cb = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(u, round), 8), round);
  cr = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(v, round), 8), round);
}

// 32 pixels of two rows: their luma and 16 samples each of U and V, every
// pixel loaded once. The saturating packs clamp to 0..255, which is the
// clamp below at -128 and above at 255.
__attribute__((target("avx2"))) inline void pair32(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1,
                                                   uint8_t* u, uint8_t* v) {
  __m256i l0[4], l1[4];
  PairSums ps[4];
  for (int k = 0; k < 4; ++k) {
    Split a = split8(m0 + 32 * k);
    Split b = split8(m1 + 32 * k);
    l0[k] = luma8(a);
    l1[k] = luma8(b);
    ps[k] = pair_sums(a, b);
  }
  store_luma32(l0, y0);
  store_luma32(l1, y1);
  // Vector k holds chroma 4k..4k+3 (k0..k3). After the blends and packs
  // lane 0 has A0 B0 A1 B1 C0 D0 C1 D1 and lane 1 the samples 2 and 3.
  __m256i cb_ab, cr_ab, cb_cd, cr_cd;
  chroma16(ps[0], ps[1], cb_ab, cr_ab);
  chroma16(ps[2], ps[3], cb_cd, cr_cd);
  __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(cb_ab, cb_cd), _mm256_packs_epi32(cr_ab, cr_cd));
  // To A0 A1 B0 B1 C0 C1 D0 D1 (and 2, 3 in lane 1), for U and for V.
  bytes = _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15,  //
                                                      0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15));
  __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi16(lo, hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi16(lo, hi));
}

__attribute__((target("avx2"))) void rows_avx2(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1,
                                                uint8_t* u, uint8_t* v, size_t n) {
  size_t x = 0;
  if (m1) {
    for (; x + 32 <= n; x += 32) pair32(m0 + 4 * x, m1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2);
    luma_portable(m1 + 4 * x, y1 + x, n - x);
    chroma_portable(m0 + 4 * x, m1 + 4 * x, u + x / 2, v + x / 2, n / 2 - x / 2);
  } else {
    for (; x + 32 <= n; x += 32) {
      __m256i l[4];
      for (int k = 0; k < 4; ++k) l[k] = luma8(split8(m0 + 4 * x + 32 * k));
      store_luma32(l, y0 + x);
    }
  }
  luma_portable(m0 + 4 * x, y0 + x, n - x);
}

// Means of 2x2 blocks of 16 source pixels (two rows) into 8 target pixels.
__attribute__((target("avx2"))) void half_avx2(const uint8_t* s0, const uint8_t* s1, uint8_t* m, size_t n) {
  // Within each 128-bit lane: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 ... so that a
  // byte-pair add sums one channel of two neighbouring pixels.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    auto sums = [&](const uint8_t* p) {
      __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), pairs);
      return _mm256_maddubs_epi16(a, ones);
    };
    __m256i a = _mm256_srli_epi16(_mm256_add_epi16(sums(s0 + 8 * i), sums(s1 + 8 * i)), 2);
    __m256i b = _mm256_srli_epi16(_mm256_add_epi16(sums(s0 + 8 * i + 32), sums(s1 + 8 * i + 32)), 2);
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + 4 * i), bytes);
  }
  half_portable(s0 + 8 * i, s1 + 8 * i, m + 4 * i, n - i);
}

bool avx2_available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

void rows(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, size_t n,
          bool simd) {
#ifdef TQV_HAVE_AVX2_PATH
  if (simd) return rows_avx2(m0, m1, y0, y1, u, v, n);
#endif
  (void)simd;
  luma_portable(m0, y0, n);
  if (m1) {
    luma_portable(m1, y1, n);
    chroma_portable(m0, m1, u, v, n / 2);
  }
}

void half(const uint8_t* s0, const uint8_t* s1, uint8_t* m, size_t n, bool simd) {
#ifdef TQV_HAVE_AVX2_PATH
  if (simd) return half_avx2(s0, s1, m, n);
#endif
  (void)simd;
  half_portable(s0, s1, m, n);
}

// Truncating division by a box's pixel count through a multiply: exact for
// every sum up to 255 * count while count < 65536 (error term below 2^40).
struct Divider {
  uint64_t count = 1;
  uint64_t magic = 0;
  explicit Divider(uint64_t c) : count(c), magic(c < 65536 ? (uint64_t{1} << 40) / c + 1 : 0) {}
  uint8_t operator()(uint64_t sum) const { return static_cast<uint8_t>(magic ? (sum * magic) >> 40 : sum / count); }
};

void add_row(uint32_t* __restrict acc, const uint8_t* __restrict s, size_t n, bool first) {
  if (first) {
    for (size_t i = 0; i < n; ++i) acc[i] = s[i];
  } else {
    for (size_t i = 0; i < n; ++i) acc[i] += s[i];
  }
}

// Any scale: sum the covered rows column by column, then each span of
// columns, then divide by the box size.
class BoxScaler {
 public:
  // The accumulator has one zero pixel past the end, which spans of one
  // column use as their second column when at most two are covered.
  BoxScaler(uint64_t sw, uint64_t tw) : sw_(sw), acc_(4 * (sw + 1), 0), spans_(tw), second_(tw) {
    for (uint64_t x = 0; x < tw; ++x) {
      spans_[x] = box_span(x, sw, tw);
      max_w_ = std::max(max_w_, spans_[x].hi - spans_[x].lo);
      second_[x] = spans_[x].hi - spans_[x].lo == 2 ? spans_[x].lo + 1 : sw;
    }
  }

  void row(const uint8_t* src, uint64_t stride, BoxSpan rows, uint8_t* out) {
    for (uint64_t r = rows.lo; r < rows.hi; ++r) add_row(acc_.data(), src + r * stride, 4 * sw_, r == rows.lo);
    uint64_t vc = rows.hi - rows.lo;
    if (vc != divider_rows_) {
      dividers_.clear();
      for (uint64_t w = 0; w <= max_w_; ++w) dividers_.emplace_back(std::max<uint64_t>(w * vc, 1));
      divider_rows_ = vc;
    }
    if (max_w_ <= 2) {
      for (size_t x = 0; x < spans_.size(); ++x) {
        const uint32_t* a = &acc_[4 * spans_[x].lo];
        const uint32_t* b = &acc_[4 * second_[x]];
        const Divider& d = dividers_[spans_[x].hi - spans_[x].lo];
        out[4 * x] = d(uint64_t{a[0]} + b[0]);
        out[4 * x + 1] = d(uint64_t{a[1]} + b[1]);
        out[4 * x + 2] = d(uint64_t{a[2]} + b[2]);
      }
      return;
    }
    for (size_t x = 0; x < spans_.size(); ++x) {
      uint64_t sb = 0, sg = 0, sr = 0;
      for (uint64_t c = spans_[x].lo; c < spans_[x].hi; ++c) {
        sb += acc_[4 * c];
        sg += acc_[4 * c + 1];
        sr += acc_[4 * c + 2];
      }
      const Divider& d = dividers_[spans_[x].hi - spans_[x].lo];
      out[4 * x] = d(sb);
      out[4 * x + 1] = d(sg);
      out[4 * x + 2] = d(sr);
    }
  }

 private:
  uint64_t sw_;
  std::vector<uint32_t> acc_;
  std::vector<BoxSpan> spans_;
  std::vector<uint64_t> second_;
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

#ifdef TQV_HAVE_AVX2_PATH
  const bool simd = detail::g_simd_allowed.load(std::memory_order_relaxed) && avx2_available();
#else
  const bool simd = false;
#endif
  uint8_t* y_plane = frame.data.data();
  const size_t cw = static_cast<size_t>(tw / 2);
  uint8_t* u_plane = y_plane + tw * th;
  uint8_t* v_plane = u_plane + cw * (th / 2);

  const bool same = sw == tw && sh == th;
  const bool halving = sw == 2 * tw && sh == 2 * th;
  std::vector<uint8_t> means[2];
  if (!same) means[0].resize(4 * tw), means[1].resize(4 * tw);
  BoxScaler scaler(same || halving ? 1 : sw, same || halving ? 1 : tw);
  const uint8_t* s = src.data();

  auto mean_row = [&](uint64_t y, int slot) -> const uint8_t* {
    if (same) return s + y * stride;
    uint8_t* m = means[slot].data();
    if (halving) {
      half(s + 2 * y * stride, s + (2 * y + 1) * stride, m, tw, simd);
    } else {
      scaler.row(s, stride, box_span(y, sh, th), m);
    }
    return m;
  };

  for (uint64_t y = 0; y < th; y += 2) {
    const uint8_t* m0 = mean_row(y, 0);
    const uint8_t* m1 = y + 1 < th ? mean_row(y + 1, 1) : nullptr;  // an odd last row gets no chroma
    rows(m0, m1, y_plane + y * tw, y_plane + (y + 1) * tw, u_plane + (y / 2) * cw, v_plane + (y / 2) * cw, tw, simd);
  }

  frame.captured = std::chrono::steady_clock::now();
  return frame;
}

}  // namespace tqv_core::media
