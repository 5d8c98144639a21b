#include "media/convert.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TQV_HAVE_AVX2_PATH 1
#endif

namespace tqv_core::media {

namespace detail {
std::atomic<int> g_widest{static_cast<int>(VectorPath::avx512)};
void allow_simd(bool on) { g_widest.store(static_cast<int>(on ? VectorPath::avx512 : VectorPath::plain)); }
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

// Luma of 32 pixels through pmaddubsw. Its second operand is signed, so the
// pixels go in biased by -128 and the unsigned coefficients (157 does not
// fit a signed byte) go first: 16B' + 157G' and 47R' per pixel, then their
// sum, all exact in 16 bits (|S'| <= 220 * 128). S = S' + 220 * 128, and
// ((S + 128) >> 8) + 16 = (S' + 32384) >> 8 with S' + 32384 in 0..65535,
// so a wrapping add and a logical shift give the luma.
__attribute__((target("avx2"))) inline void luma32(const uint8_t* p, uint8_t* out) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i coef = _mm256_set1_epi32(0x002F9D10);  // B 16, G 157, R 47, fourth byte 0
  __m256i w[4];
  for (int k = 0; k < 4; ++k) {
    __m256i px = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k)), bias);
    w[k] = _mm256_maddubs_epi16(coef, px);
  }
  const __m256i offset = _mm256_set1_epi16(static_cast<short>(32384));
  // hadd works per 128-bit half: h01 holds pixels 0-3, 8-11 | 4-7, 12-15.
  __m256i h01 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(w[0], w[1]), offset), 8);
  __m256i h23 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(w[2], w[3]), offset), 8);
  // Groups of four pixels now run 0 2 4 6 | 1 3 5 7.
  __m256i bytes = _mm256_packus_epi16(h01, h23);
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

// Truncated means of the 2x2 blocks of 8 pixels of two rows, as 16-bit
// B G R A of 4 chroma samples: 4k, 4k+1 in the low half, 4k+2, 4k+3 in the
// high one.
__attribute__((target("avx2"))) inline __m256i block_means(const uint8_t* a, const uint8_t* b) {
  // Within each 128-bit half: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 ... so that a
  // byte-pair add sums one channel of two neighbouring pixels.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i sa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), pairs), ones);
  __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), pairs), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
}

// 16 chroma samples from 32 pixels of two rows. With the means as unsigned
// bytes and the coefficients signed, pmaddubsw gives 112B - 86G and -26R
// (or -10B - 102G and 112R); their sum stays within +-28560. Then
// ((x + 128) >> 8) + 128 = (x + 32896) >> 8 with x + 32896 >= 0, again a
// wrapping add and a logical shift. The result lies in 16..240, so the
// clamps never bite.
__attribute__((target("avx2"))) inline void chroma32(const uint8_t* m0, const uint8_t* m1, uint8_t* u, uint8_t* v) {
  __m256i s[4];
  for (int k = 0; k < 4; ++k) s[k] = block_means(m0 + 32 * k, m1 + 32 * k);
  // Samples 0 1 4 5 | 2 3 6 7 and 8 9 12 13 | 10 11 14 15.
  __m256i p01 = _mm256_packus_epi16(s[0], s[1]);
  __m256i p23 = _mm256_packus_epi16(s[2], s[3]);
  const __m256i ucoef = _mm256_set1_epi32(static_cast<int>(0x00E6AA70u));  // 112, -86, -26, 0
  const __m256i vcoef = _mm256_set1_epi32(static_cast<int>(0x00709AF6u));  // -10, -102, 112, 0
  const __m256i offset = _mm256_set1_epi16(static_cast<short>(32896));
  __m256i cu = _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, ucoef), _mm256_maddubs_epi16(p23, ucoef));
  __m256i cv = _mm256_hadd_epi16(_mm256_maddubs_epi16(p01, vcoef), _mm256_maddubs_epi16(p23, vcoef));
  cu = _mm256_srli_epi16(_mm256_add_epi16(cu, offset), 8);
  cv = _mm256_srli_epi16(_mm256_add_epi16(cv, offset), 8);
  // Low half: U of 0 1 4 5 8 9 12 13, then V of the same; high half: 2 3 6 7
  // 10 11 14 15. Interleaving the halves by byte pairs puts them in order.
  __m256i bytes = _mm256_packus_epi16(cu, cv);
  __m128i lo = _mm256_castsi256_si128(bytes), hi = _mm256_extracti128_si256(bytes, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi16(lo, hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi16(lo, hi));
}

__attribute__((target("avx2"))) void rows_avx2(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1,
                                                uint8_t* u, uint8_t* v, size_t n) {
  size_t x = 0;
  if (m1) {
    for (; x + 32 <= n; x += 32) {
      luma32(m0 + 4 * x, y0 + x);
      luma32(m1 + 4 * x, y1 + x);
      chroma32(m0 + 4 * x, m1 + 4 * x, u + x / 2, v + x / 2);
    }
    luma_portable(m1 + 4 * x, y1 + x, n - x);
    chroma_portable(m0 + 4 * x, m1 + 4 * x, u + x / 2, v + x / 2, n / 2 - x / 2);
  } else {
    for (; x + 32 <= n; x += 32) luma32(m0 + 4 * x, y0 + x);
  }
  luma_portable(m0 + 4 * x, y0 + x, n - x);
}

// Means of 2x2 blocks of 16 source pixels (two rows) into 8 target pixels.
__attribute__((target("avx2"))) void half_avx2(const uint8_t* s0, const uint8_t* s1, uint8_t* m, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i a = block_means(s0 + 8 * i, s1 + 8 * i);
    __m256i b = block_means(s0 + 8 * i + 32, s1 + 8 * i + 32);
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

// ---- AVX-512 (BW, VL, VBMI, VNNI) ----

#ifdef TQV_HAVE_AVX2_PATH

#define TQV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni")))

// Byte-gather tables for vpermt2b, built once.
struct Gathers {
  // Byte 1 of each of the 32 dwords of two registers, in order (twice).
  alignas(64) uint8_t luma[64];
  // Byte 1 of the dwords of two registers of packed block means, put in
  // sample order (the packs leave each 128-bit lane's samples apart).
  alignas(64) uint8_t chroma[64];
  constexpr Gathers() : luma(), chroma() {
    for (int i = 0; i < 64; ++i) luma[i] = static_cast<uint8_t>((4 * i + 1) & 127);
    // Dword 4l + j of a pack of two registers of means holds sample 2l + j
    // (j < 2) or 8 + 2l + j - 2.
    for (int s = 0; s < 32; ++s) {
      int t = s & 15, l = (t & 7) / 2, j = (t & 1) + (t >= 8 ? 2 : 0);
      chroma[s] = chroma[s + 32] = static_cast<uint8_t>((s >= 16 ? 64 : 0) + 4 * (4 * l + j) + 1);
    }
  }
};
constexpr Gathers kGathers;

// Luma of 16 pixels as dwords whose byte 1 is the value: vpdpbusd of the
// unsigned coefficients with the pixels biased by -128, the same sum as
// luma32 with 32384 folded in (0..60324, so bytes 2 and 3 stay zero).
TQV_AVX512 inline __m512i luma16(__m512i px) {
  return _mm512_dpbusd_epi32(_mm512_set1_epi32(32384), _mm512_set1_epi32(0x002F9D10),
                             _mm512_xor_si512(px, _mm512_set1_epi8(static_cast<char>(0x80))));
}

// 16-bit B G R A block means of 8 chroma samples from 16 pixels of two
// rows: samples 2l and 2l + 1 in 128-bit lane l.
TQV_AVX512 inline __m512i block_means512(__m512i a, __m512i b) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i sa = _mm512_maddubs_epi16(_mm512_shuffle_epi8(a, pairs), ones);
  __m512i sb = _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, pairs), ones);
  return _mm512_srli_epi16(_mm512_add_epi16(sa, sb), 2);
}

TQV_AVX512 inline void luma64(const __m512i* p, __m512i gather, uint8_t* out) {
  __m512i lo = _mm512_permutex2var_epi8(luma16(p[0]), gather, luma16(p[1]));
  __m512i hi = _mm512_permutex2var_epi8(luma16(p[2]), gather, luma16(p[3]));
  _mm512_storeu_si512(out, _mm512_inserti64x4(lo, _mm512_castsi512_si256(hi), 1));
}

// The lines `ahead` bytes past the given ones (0 for none): straight from
// the source, the rows the next call reads. The hardware's stream prefetch
// stops at each page, and a source row spans about two of them.
TQV_AVX512 inline void prefetch_lines(const uint8_t* p, size_t lines, size_t ahead) {
  if (ahead == 0) return;
  for (size_t k = 0; k < lines; ++k) _mm_prefetch(reinterpret_cast<const char*>(p + ahead + 64 * k), _MM_HINT_T0);
}

// 64 pixels of two rows: both luma rows and 32 U and V, every pixel loaded
// once. The chroma dot products are those of chroma32 with 32896 folded in.
TQV_AVX512 inline void block64(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                               uint8_t* v, size_t ahead) {
  const __m512i lg = _mm512_load_si512(kGathers.luma);
  const __m512i cg = _mm512_load_si512(kGathers.chroma);
  __m512i a[4], b[4];
  for (int k = 0; k < 4; ++k) {
    a[k] = _mm512_loadu_si512(m0 + 64 * k);
    b[k] = _mm512_loadu_si512(m1 + 64 * k);
  }
  prefetch_lines(m0, 4, ahead);
  prefetch_lines(m1, 4, ahead);
  luma64(a, lg, y0);
  luma64(b, lg, y1);
  __m512i p01 = _mm512_packus_epi16(block_means512(a[0], b[0]), block_means512(a[1], b[1]));
  __m512i p23 = _mm512_packus_epi16(block_means512(a[2], b[2]), block_means512(a[3], b[3]));
  const __m512i offset = _mm512_set1_epi32(32896);
  const __m512i ucoef = _mm512_set1_epi32(static_cast<int>(0x00E6AA70u));
  const __m512i vcoef = _mm512_set1_epi32(static_cast<int>(0x00709AF6u));
  __m512i cu = _mm512_permutex2var_epi8(_mm512_dpbusd_epi32(offset, p01, ucoef), cg,
                                        _mm512_dpbusd_epi32(offset, p23, ucoef));
  __m512i cv = _mm512_permutex2var_epi8(_mm512_dpbusd_epi32(offset, p01, vcoef), cg,
                                        _mm512_dpbusd_epi32(offset, p23, vcoef));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), _mm512_castsi512_si256(cu));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm512_castsi512_si256(cv));
}

TQV_AVX512 void luma_row512(const uint8_t* m, uint8_t* y, size_t n) {
  const __m512i lg = _mm512_load_si512(kGathers.luma);
  size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    const uint8_t* p = m + 4 * x;
    const __m512i px[4] = {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128),
                           _mm512_loadu_si512(p + 192)};
    luma64(px, lg, y + x);
  }
  luma_portable(m + 4 * x, y + x, n - x);
}

TQV_AVX512 void rows_avx512(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                             uint8_t* v, size_t n, size_t ahead) {
  if (!m1) return luma_row512(m0, y0, n);
  size_t x = 0;
  for (; x + 64 <= n; x += 64) block64(m0 + 4 * x, m1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, ahead);
  rows_avx2(m0 + 4 * x, m1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, n - x);
}

// Means of 2x2 blocks of 32 source pixels (two rows) into 16 target pixels.
TQV_AVX512 void half_avx512(const uint8_t* s0, const uint8_t* s1, uint8_t* m, size_t n, size_t ahead) {
  // packus leaves the targets as qword pairs 0-1 8-9 | 2-3 10-11 | ...: put them in order.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8_t* a = s0 + 8 * i;
    const uint8_t* b = s1 + 8 * i;
    __m512i lo = block_means512(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
    __m512i hi = block_means512(_mm512_loadu_si512(a + 64), _mm512_loadu_si512(b + 64));
    prefetch_lines(a, 2, ahead);
    prefetch_lines(b, 2, ahead);
    _mm512_storeu_si512(m + 4 * i, _mm512_permutexvar_epi64(order, _mm512_packus_epi16(lo, hi)));
  }
  half_avx2(s0 + 8 * i, s1 + 8 * i, m + 4 * i, n - i);
}

bool avx512_available() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vnni");
  return yes;
}

#endif

using detail::VectorPath;

// `ahead`: the distance to the rows of the next call, when they are the
// source's own (the AVX-512 path fetches them meanwhile).
void rows(const uint8_t* m0, const uint8_t* m1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, size_t n,
          VectorPath path, size_t ahead) {
#ifdef TQV_HAVE_AVX2_PATH
  if (path == VectorPath::avx512) return rows_avx512(m0, m1, y0, y1, u, v, n, ahead);
  if (path == VectorPath::avx2) return rows_avx2(m0, m1, y0, y1, u, v, n);
#endif
  (void)path;
  (void)ahead;
  luma_portable(m0, y0, n);
  if (m1) {
    luma_portable(m1, y1, n);
    chroma_portable(m0, m1, u, v, n / 2);
  }
}

void half(const uint8_t* s0, const uint8_t* s1, uint8_t* m, size_t n, VectorPath path, size_t ahead) {
#ifdef TQV_HAVE_AVX2_PATH
  if (path == VectorPath::avx512) return half_avx512(s0, s1, m, n, ahead);
  if (path == VectorPath::avx2) return half_avx2(s0, s1, m, n);
#endif
  (void)path;
  (void)ahead;
  half_portable(s0, s1, m, n);
}

#ifdef TQV_HAVE_AVX2_PATH
// The vertical pass: widen a source row to 32 bits, or add it.
__attribute__((target("avx2"))) void add_row_avx2(uint32_t* __restrict acc, const uint8_t* __restrict s, size_t n,
                                                   bool first) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i w[4];
    for (int k = 0; k < 4; ++k) w[k] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + 8 * k)));
    auto* a = reinterpret_cast<__m256i*>(acc + i);
    for (int k = 0; k < 4; ++k) {
      if (!first) w[k] = _mm256_add_epi32(w[k], _mm256_loadu_si256(a + k));
      _mm256_storeu_si256(a + k, w[k]);
    }
  }
  for (; i < n; ++i) acc[i] = (first ? 0 : acc[i]) + s[i];
}
#endif

#ifdef TQV_HAVE_AVX2_PATH
// Horizontal pass for spans of one or two columns: per target pixel the
// 32-bit B G R A sums of its first and second column (the zero pixel past
// the end for one-column spans), times its reciprocal, 8 pixels a round.
// (s * m) >> 16 with m = 2^16 / c + 1 is s / c for every s <= 255c while
// c <= 16, and s * m stays below 2^32.
__attribute__((target("avx2"))) inline __m256i narrow_pair(const uint32_t* acc, const uint32_t* first,
                                                            const uint32_t* second, const uint32_t* mult, size_t x) {
  __m256i a = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + first[x])),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + first[x + 1])));
  __m256i b = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + second[x])),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + second[x + 1])));
  __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mult + 4 * x));
  return _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_add_epi32(a, b), m), 16);
}

__attribute__((target("avx2"))) void narrow_spans_avx2(const uint32_t* acc, const uint32_t* first,
                                                        const uint32_t* second, const uint32_t* mult, uint8_t* out,
                                                        size_t n) {
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    // Words: pixels 0 2 | 1 3 and 4 6 | 5 7; bytes 0 2 4 6 | 1 3 5 7.
    __m256i bytes = _mm256_packus_epi16(
        _mm256_packus_epi32(narrow_pair(acc, first, second, mult, x), narrow_pair(acc, first, second, mult, x + 2)),
        _mm256_packus_epi32(narrow_pair(acc, first, second, mult, x + 4), narrow_pair(acc, first, second, mult, x + 6)));
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), bytes);
  }
  for (; x < n; ++x)
    for (int ch = 0; ch < 4; ++ch)
      out[4 * x + ch] = static_cast<uint8_t>(((acc[first[x] + ch] + acc[second[x] + ch]) * mult[4 * x]) >> 16);
}
#endif

#ifdef TQV_HAVE_AVX2_PATH
// The scaler's passes in 16 bits, for spans of one or two columns and at
// most 8 rows (sums up to 255 * 16). Vertical: the covered rows added byte
// by byte.
TQV_AVX512 void sum_rows512(const uint8_t* src, uint64_t stride, BoxSpan rows, uint16_t* acc, size_t n) {
  const uint8_t* first = src + rows.lo * stride;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512i s = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i)));
    for (uint64_t r = rows.lo + 1; r < rows.hi; ++r)
      s = _mm512_add_epi16(s, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + r * stride + i))));
    _mm512_storeu_si512(acc + i, s);
  }
  for (; i < n; ++i) {
    uint16_t s = 0;
    for (uint64_t r = rows.lo; r < rows.hi; ++r) s = static_cast<uint16_t>(s + src[r * stride + i]);
    acc[i] = s;
  }
}

// Horizontal: 8 target pixels a block, whose columns lie within the 16
// source pixels from the block's first; vpermt2q picks each target's first
// column and, masked, its second out of them (a pixel is a qword of 16-bit
// sums). Then the truncating division by the box size: (s * m) >> 16 with
// m = 2^16 / c + 1 for c of 2 to 16 (see narrow_pair), and s itself for c = 1,
// whose m does not fit 16 bits.
struct Blocks {
  std::vector<uint32_t> base;       // first source pixel of each block
  std::vector<uint64_t> first, second;  // qword indices, 8 a block
  std::vector<uint8_t> pairs;       // mask of the targets with a second column
};

struct Divisors {
  std::vector<uint16_t> mult, whole;  // per target pixel and channel: m, or 0xffff where c = 1
};

TQV_AVX512 inline __m512i narrow_block(const uint16_t* acc, const Blocks& b, const Divisors& d, size_t k) {
  const uint16_t* t = acc + 4 * size_t{b.base[k]};
  __m512i t0 = _mm512_loadu_si512(t), t1 = _mm512_loadu_si512(t + 32);
  __m512i sum = _mm512_add_epi16(
      _mm512_permutex2var_epi64(t0, _mm512_loadu_si512(&b.first[8 * k]), t1),
      _mm512_maskz_permutex2var_epi64(b.pairs[k], t0, _mm512_loadu_si512(&b.second[8 * k]), t1));
  return _mm512_add_epi16(_mm512_mulhi_epu16(sum, _mm512_loadu_si512(&d.mult[32 * k])),
                          _mm512_and_si512(sum, _mm512_loadu_si512(&d.whole[32 * k])));
}

TQV_AVX512 void narrow_blocks512(const uint16_t* acc, const Blocks& b, const Divisors& d, uint8_t* out) {
  // packus leaves the pixels of two blocks as qwords 0 8 | 1 9 | 2 10 | 3 11 ...
  // (two pixels a qword): put them back in order.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const size_t n = b.base.size();
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    __m512i bytes = _mm512_packus_epi16(narrow_block(acc, b, d, k), narrow_block(acc, b, d, k + 1));
    _mm512_storeu_si512(out + 32 * k, _mm512_permutexvar_epi64(order, bytes));
  }
  if (k < n) {
    __m512i bytes = _mm512_packus_epi16(narrow_block(acc, b, d, k), _mm512_setzero_si512());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k),
                        _mm512_castsi512_si256(_mm512_permutexvar_epi64(order, bytes)));
  }
}
#endif

#ifdef TQV_HAVE_AVX2_PATH
// Two thirds in each direction (1080p to 720p): every three source columns
// give a target of one column and one of the next two, and so do the rows.
// Per 32 targets (48 source pixels, three registers a row) the means come
// straight from the source bytes: floor((a + b) / 2) as the rounding byte
// average less the bit it rounded up, the 2x2 boxes through 16-bit sums.
struct ThirdTables {
  alignas(64) uint32_t first[2][16], second[2][16];  // the columns of a one-row target, per half
  alignas(64) uint32_t even[2][16];                   // the one-column targets of a two-row target
  alignas(64) uint8_t odd[2][64];                     // byte pairs of the two-column targets
  alignas(64) uint32_t merge[2][16];                  // one- and two-column targets put in order
  constexpr ThirdTables() : first(), second(), even(), odd(), merge() {
    for (int h = 0; h < 2; ++h) {
      for (int t = 0; t < 16; ++t) {
        int j = t / 2;  // columns 3j, or 3j + 1 and 3j + 2, less the 16 pixels before the half's table
        first[h][t] = static_cast<uint32_t>(3 * j + (t & 1) + 8 * h);
        second[h][t] = static_cast<uint32_t>(3 * j + 2 * (t & 1) + 8 * h);
      }
      for (int w = 0; w < 64; ++w) {
        int j = w / 8, c = (w / 2) % 4, k = w % 2;
        odd[h][w] = static_cast<uint8_t>(4 * (3 * j + 1 + k) + c + 32 * h);
      }
      for (int t = 0; t < 16; ++t) {
        int j = 8 * h + t / 2;
        // Dword 4l + q of the packed two-column targets holds target j = 2l + q
        // (q < 2) or 8 + 2l + q - 2.
        int r = j & 7, l = r / 2, q = (r & 1) + (j >= 8 ? 2 : 0);
        merge[h][t] = static_cast<uint32_t>(t & 1 ? 16 + 4 * l + q : j);
      }
    }
    for (int j = 0; j < 16; ++j) {
      even[0][j] = static_cast<uint32_t>(3 * j < 32 ? 3 * j : 0);
      even[1][j] = static_cast<uint32_t>(3 * j >= 32 ? 3 * j - 16 : 0);
    }
  }
};
constexpr ThirdTables kThird;

TQV_AVX512 inline __m512i floor_average(__m512i a, __m512i b) {
  return _mm512_sub_epi8(_mm512_avg_epu8(a, b), _mm512_ternarylogic_epi32(a, b, _mm512_set1_epi8(1), 0x28));
}

template <class F>
void third_tail(size_t from, size_t tw, F&& mean) {
  for (size_t x = from; x < tw; ++x) mean(x, 3 * (x / 2) + (x & 1), x & 1 ? 2u : 1u);
}

// A target row of one source row.
TQV_AVX512 void third_single512(const uint8_t* r, uint8_t* m, size_t tw, size_t ahead) {
  size_t b = 0;
  for (; 32 * b + 32 <= tw; ++b) {
    const uint8_t* p = r + 192 * b;
    __m512i s0 = _mm512_loadu_si512(p), s1 = _mm512_loadu_si512(p + 64), s2 = _mm512_loadu_si512(p + 128);
    prefetch_lines(p, 3, ahead);
    for (int h = 0; h < 2; ++h) {
      __m512i lo = h ? s1 : s0, hi = h ? s2 : s1;
      __m512i a = _mm512_permutex2var_epi32(lo, _mm512_load_si512(kThird.first[h]), hi);
      __m512i c = _mm512_permutex2var_epi32(lo, _mm512_load_si512(kThird.second[h]), hi);
      _mm512_storeu_si512(m + 128 * b + 64 * h, floor_average(a, c));
    }
  }
  third_tail(32 * b, tw, [&](size_t x, size_t col, unsigned w) {
    for (int ch = 0; ch < 3; ++ch) m[4 * x + ch] = static_cast<uint8_t>((r[4 * col + ch] + r[4 * (col + w - 1) + ch]) / 2);
  });
}

// A target row of two source rows.
TQV_AVX512 void third_pair512(const uint8_t* r1, const uint8_t* r2, uint8_t* m, size_t tw, size_t ahead) {
  const __m512i ones = _mm512_set1_epi8(1);
  size_t b = 0;
  for (; 32 * b + 32 <= tw; ++b) {
    const uint8_t* p = r1 + 192 * b;
    const uint8_t* q = r2 + 192 * b;
    __m512i a[3] = {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128)};
    __m512i c[3] = {_mm512_loadu_si512(q), _mm512_loadu_si512(q + 64), _mm512_loadu_si512(q + 128)};
    prefetch_lines(p, 3, ahead);
    prefetch_lines(q, 3, ahead);
    const __m512i e0 = _mm512_load_si512(kThird.even[0]), e1 = _mm512_load_si512(kThird.even[1]);
    // Columns 3j of both rows: j up to 10 lie in the first two registers.
    __m512i ea = _mm512_mask_blend_epi32(0xF800, _mm512_permutex2var_epi32(a[0], e0, a[1]),
                                         _mm512_permutex2var_epi32(a[1], e1, a[2]));
    __m512i ec = _mm512_mask_blend_epi32(0xF800, _mm512_permutex2var_epi32(c[0], e0, c[1]),
                                         _mm512_permutex2var_epi32(c[1], e1, c[2]));
    __m512i evens = floor_average(ea, ec);
    __m512i sums[2];
    for (int h = 0; h < 2; ++h) {
      const __m512i idx = _mm512_load_si512(kThird.odd[h]);
      __m512i sa = _mm512_maddubs_epi16(_mm512_permutex2var_epi8(a[h], idx, a[h + 1]), ones);
      __m512i sc = _mm512_maddubs_epi16(_mm512_permutex2var_epi8(c[h], idx, c[h + 1]), ones);
      sums[h] = _mm512_srli_epi16(_mm512_add_epi16(sa, sc), 2);
    }
    __m512i odds = _mm512_packus_epi16(sums[0], sums[1]);
    for (int h = 0; h < 2; ++h)
      _mm512_storeu_si512(m + 128 * b + 64 * h,
                          _mm512_permutex2var_epi32(evens, _mm512_load_si512(kThird.merge[h]), odds));
  }
  third_tail(32 * b, tw, [&](size_t x, size_t col, unsigned w) {
    for (int ch = 0; ch < 3; ++ch) {
      unsigned s = 0;
      for (size_t k = col; k < col + w; ++k) s += r1[4 * k + ch] + r2[4 * k + ch];
      m[4 * x + ch] = static_cast<uint8_t>(s / (2 * w));
    }
  });
}
#endif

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
  BoxScaler(uint64_t sw, uint64_t tw, VectorPath path)
      : simd_(path != VectorPath::plain), sw_(sw), acc_(4 * (sw + 1), 0), spans_(tw), second_(tw) {
    for (uint64_t x = 0; x < tw; ++x) {
      spans_[x] = box_span(x, sw, tw);
      max_w_ = std::max(max_w_, spans_[x].hi - spans_[x].lo);
      second_[x] = spans_[x].hi - spans_[x].lo == 2 ? spans_[x].lo + 1 : sw;
    }
#ifdef TQV_HAVE_AVX2_PATH
    if (path == VectorPath::avx512 && max_w_ <= 2 && sw < (uint64_t{1} << 30) && plan_blocks()) return;
    if (simd_ && max_w_ <= 2 && sw < (uint64_t{1} << 29)) {
      first4_.resize(tw);
      second4_.resize(tw);
      for (uint64_t x = 0; x < tw; ++x) {
        first4_[x] = static_cast<uint32_t>(4 * spans_[x].lo);
        second4_[x] = static_cast<uint32_t>(4 * second_[x]);
      }
    }
#endif
  }

  void row(const uint8_t* src, uint64_t stride, BoxSpan rows, uint8_t* out) {
    uint64_t vc = rows.hi - rows.lo;
#ifdef TQV_HAVE_AVX2_PATH
    if (!blocks_.base.empty() && vc <= 8) return row16(src, stride, rows, out);
    if (simd_) {
      for (uint64_t r = rows.lo; r < rows.hi; ++r) add_row_avx2(acc_.data(), src + r * stride, 4 * sw_, r == rows.lo);
    } else
#endif
    for (uint64_t r = rows.lo; r < rows.hi; ++r) add_row(acc_.data(), src + r * stride, 4 * sw_, r == rows.lo);
#ifdef TQV_HAVE_AVX2_PATH
    if (!first4_.empty() && vc <= 8) {
      std::vector<uint32_t>& mult = mult_[vc];
      if (mult.empty()) {
        mult.resize(4 * spans_.size());
        for (size_t x = 0; x < spans_.size(); ++x) {
          uint32_t c = static_cast<uint32_t>((spans_[x].hi - spans_[x].lo) * vc);
          std::fill_n(&mult[4 * x], 4, (uint32_t{1} << 16) / c + 1);
        }
      }
      narrow_spans_avx2(acc_.data(), first4_.data(), second4_.data(), mult.data(), out, spans_.size());
      return;
    }
#endif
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
#ifdef TQV_HAVE_AVX2_PATH
  // The 16-bit blocks, when every block of 8 targets lies within 16 source
  // pixels (any scale between one half and enlarging).
  bool plan_blocks() {
    const size_t tw = spans_.size(), n = tw / 8;
    for (size_t k = 0; k < n; ++k)
      if (spans_[8 * k + 7].hi - spans_[8 * k].lo > 16) return false;
    blocks_.base.resize(n);
    blocks_.first.resize(8 * n);
    blocks_.second.resize(8 * n);
    blocks_.pairs.assign(n, 0);
    for (size_t k = 0; k < n; ++k) {
      uint64_t base = spans_[8 * k].lo;
      blocks_.base[k] = static_cast<uint32_t>(base);
      for (size_t j = 0; j < 8; ++j) {
        const BoxSpan& s = spans_[8 * k + j];
        blocks_.first[8 * k + j] = s.lo - base;
        blocks_.second[8 * k + j] = s.hi - s.lo == 2 ? s.lo + 1 - base : 0;
        if (s.hi - s.lo == 2) blocks_.pairs[k] = static_cast<uint8_t>(blocks_.pairs[k] | (1u << j));
      }
    }
    // Zero pixels past the end for the last block's second register.
    acc16_.assign(4 * (sw_ + 16), 0);
    return !blocks_.base.empty();
  }

  void row16(const uint8_t* src, uint64_t stride, BoxSpan rows, uint8_t* out) {
    const uint64_t vc = rows.hi - rows.lo;
    sum_rows512(src, stride, rows, acc16_.data(), 4 * sw_);
    Divisors& d = divisors_[vc];
    if (d.mult.empty()) {
      d.mult.resize(4 * spans_.size());
      d.whole.resize(4 * spans_.size());
      for (size_t x = 0; x < spans_.size(); ++x) {
        uint32_t c = static_cast<uint32_t>((spans_[x].hi - spans_[x].lo) * vc);
        std::fill_n(&d.mult[4 * x], 4, static_cast<uint16_t>(c == 1 ? 0 : (uint32_t{1} << 16) / c + 1));
        std::fill_n(&d.whole[4 * x], 4, static_cast<uint16_t>(c == 1 ? 0xffff : 0));
      }
    }
    narrow_blocks512(acc16_.data(), blocks_, d, out);
    for (size_t x = 8 * blocks_.base.size(); x < spans_.size(); ++x) {
      const uint64_t w = spans_[x].hi - spans_[x].lo;
      for (int ch = 0; ch < 3; ++ch) {
        uint32_t sum = acc16_[4 * spans_[x].lo + ch] + (w == 2 ? acc16_[4 * spans_[x].lo + 4 + ch] : 0u);
        out[4 * x + ch] = static_cast<uint8_t>(sum / (w * vc));
      }
    }
  }

  Blocks blocks_;
  std::vector<uint16_t> acc16_;
  Divisors divisors_[9];
#endif
  bool simd_;
  uint64_t sw_;
  std::vector<uint32_t> acc_;
  std::vector<BoxSpan> spans_;
  std::vector<uint64_t> second_;
  uint64_t max_w_ = 1;
  uint64_t divider_rows_ = 0;
  std::vector<Divider> dividers_;
  // The vector pass for spans of at most two columns and rows of at most 8:
  // offsets into the accumulator and per-pixel reciprocals for each row count.
  std::vector<uint32_t> first4_, second4_;
  std::vector<uint32_t> mult_[9];
};

// The recycled buffers, newest last.
constexpr size_t kKeptBuffers = 4;
std::mutex g_pool_mutex;
std::vector<std::vector<uint8_t>> g_pool;

// A buffer of exactly n bytes with unspecified contents, or an empty one.
std::vector<uint8_t> take_buffer(size_t n) {
  std::lock_guard lock(g_pool_mutex);
  for (size_t i = g_pool.size(); i-- > 0;) {
    if (g_pool[i].size() == n) {
      std::vector<uint8_t> out = std::move(g_pool[i]);
      g_pool.erase(g_pool.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
  }
  return {};
}

}  // namespace

namespace {

VectorPath widest_path() {
  auto allowed = static_cast<VectorPath>(detail::g_widest.load(std::memory_order_relaxed));
#ifdef TQV_HAVE_AVX2_PATH
  if (allowed >= VectorPath::avx512 && avx512_available()) return VectorPath::avx512;
  if (allowed >= VectorPath::avx2 && avx2_available()) return VectorPath::avx2;
#endif
  (void)allowed;
  return VectorPath::plain;
}

}  // namespace

bool detail::limit_vector_path(VectorPath widest) {
  g_widest.store(static_cast<int>(widest));
  return widest_path() == widest;
}

void recycle_frame_buffer(std::vector<uint8_t>&& buffer) {
  if (buffer.empty()) return;
  std::vector<uint8_t> evicted;  // freed outside the lock
  std::lock_guard lock(g_pool_mutex);
  if (g_pool.size() >= kKeptBuffers) {
    evicted = std::move(g_pool.front());
    g_pool.erase(g_pool.begin());
  }
  g_pool.push_back(std::move(buffer));
}

size_t prefill_frame_buffers(uint64_t width, uint64_t height, size_t count) {
  if (width == 0 || height == 0) return 0;
  const size_t n = static_cast<size_t>(width * height * 3 / 2);
  const auto waiting = [n] {
    return static_cast<size_t>(std::count_if(g_pool.begin(), g_pool.end(), [n](const auto& b) { return b.size() == n; }));
  };
  count = std::min(count, kKeptBuffers);
  for (;;) {
    {
      std::lock_guard lock(g_pool_mutex);
      if (waiting() >= count) return waiting();
    }
    // Zero-filled here, so the pages are in before the first frame.
    recycle_frame_buffer(std::vector<uint8_t>(n));
  }
}

I420Frame bgra_to_i420(std::span<const uint8_t> src, uint64_t stride, uint64_t sw, uint64_t sh, uint64_t tw,
                       uint64_t th) {
  I420Frame frame;
  frame.width = tw;
  frame.height = th;
  const size_t bytes = static_cast<size_t>(tw * th * 3 / 2);

  bool source_ok = sw > 0 && sh > 0 && stride >= sw * 4 && src.size() >= (sh - 1) * stride + sw * 4;
  if (tw == 0 || th == 0 || !source_ok) {
    frame.data.assign(bytes, 0);
    frame.captured = std::chrono::steady_clock::now();
    return frame;
  }
  // Every byte of the planes is written below (an odd last row or column
  // has no chroma samples of its own), so only what lies past them is
  // cleared: with an odd size the buffer is a few bytes longer.
  frame.data = take_buffer(bytes);
  if (frame.data.size() != bytes) {
    frame.data.assign(bytes, 0);
  } else {
    const size_t planes = static_cast<size_t>(tw * th + 2 * (tw / 2) * (th / 2));
    std::fill(frame.data.begin() + static_cast<std::ptrdiff_t>(planes), frame.data.end(), uint8_t{0});
  }

  const VectorPath path = widest_path();
  uint8_t* y_plane = frame.data.data();
  const size_t cw = static_cast<size_t>(tw / 2);
  uint8_t* u_plane = y_plane + tw * th;
  uint8_t* v_plane = u_plane + cw * (th / 2);

  const bool same = sw == tw && sh == th;
  const bool halving = sw == 2 * tw && sh == 2 * th;
#ifdef TQV_HAVE_AVX2_PATH
  const bool thirds = path == VectorPath::avx512 && 2 * sw == 3 * tw && 2 * sh == 3 * th;
#else
  const bool thirds = false;
#endif
  std::vector<uint8_t> means[2];
  if (!same) means[0].resize(4 * tw), means[1].resize(4 * tw);
  const bool own_scaler = !same && !halving && !thirds;
  BoxScaler scaler(own_scaler ? sw : 1, own_scaler ? tw : 1, path);
  const uint8_t* s = src.data();

  auto mean_row = [&](uint64_t y, int slot) -> const uint8_t* {
    if (same) return s + y * stride;
    uint8_t* m = means[slot].data();
    if (halving) {
      half(s + 2 * y * stride, s + (2 * y + 1) * stride, m, tw, path, 2 * stride);
#ifdef TQV_HAVE_AVX2_PATH
    } else if (thirds) {
      const uint64_t r = 3 * (y / 2);  // rows 3i for target 2i, 3i + 1 and 3i + 2 for 2i + 1
      if (y % 2 == 0)
        third_single512(s + r * stride, m, tw, 3 * stride);
      else
        third_pair512(s + (r + 1) * stride, s + (r + 2) * stride, m, tw, 3 * stride);
#endif
    } else {
      scaler.row(s, stride, box_span(y, sh, th), m);
    }
    return m;
  };

  for (uint64_t y = 0; y < th; y += 2) {
    const uint8_t* m0 = mean_row(y, 0);
    const uint8_t* m1 = y + 1 < th ? mean_row(y + 1, 1) : nullptr;  // an odd last row gets no chroma
    rows(m0, m1, y_plane + y * tw, y_plane + (y + 1) * tw, u_plane + (y / 2) * cw, v_plane + (y / 2) * cw, tw, path,
         same ? 2 * stride : 0);
  }

  frame.captured = std::chrono::steady_clock::now();
  return frame;
}

}  // namespace tqv_core::media
