// BGRA to I420 with box scaling: every target pixel is the truncated mean of
// the source pixels it covers, converted with the BT.709 limited-range
// coefficients that the encoders announce in the stream. Integer only, so
// results are exact and the same on every machine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/i420_frame.hpp"

namespace tqv_core::media {

// One target column (or row) covers source columns lo .. hi-1.
struct BoxSpan {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const BoxSpan&) const = default;
};

// The source columns (or rows) that target index i of n covers out of src.
constexpr BoxSpan box_span(uint64_t i, uint64_t src, uint64_t dst) {
  uint64_t lo = i * src / dst;
  if (lo > src - 1) lo = src - 1;
  uint64_t hi = (i + 1) * src / dst;
  if (hi < lo + 1) hi = lo + 1;
  if (hi > src) hi = src;
  return {lo, hi};
}

// Source: 4 bytes a pixel (blue, green, red, ignored), row r at r*stride;
// it must hold (height-1)*stride + width*4 bytes (a shorter or empty source
// gives a zero-filled frame). The frame's buffer is width*height*3/2 bytes:
// Y, then U and V of (width/2)*(height/2) each; an odd last row or column
// gets no chroma.
I420Frame bgra_to_i420(std::span<const uint8_t> src, uint64_t stride, uint64_t src_width,
                       uint64_t src_height, uint64_t width, uint64_t height);

// Hands a frame's buffer back once nobody reads it any more. The next
// conversion to a frame of that byte size writes into it without clearing
// it first (every byte is written) instead of faulting in and zero-filling
// fresh memory. A few buffers are kept; the rest are freed.
void recycle_frame_buffer(std::vector<uint8_t>&& buffer);

// Lays in buffers for frames of this size before the capture needs them
// (their memory touched now, not at the first frame), until `count` of them
// wait or the pool is full; returns how many of that size wait.
size_t prefill_frame_buffers(uint64_t width, uint64_t height, size_t count);

namespace detail {
// Tests switch the vector paths off to check the plain one against them.
enum class VectorPath { plain, avx2, avx512 };
// The widest path that may run (AVX-512 when on), as far as the processor has it.
void allow_simd(bool on);
// The same for a given widest path; false when this processor lacks it.
bool limit_vector_path(VectorPath widest);
}  // namespace detail

}  // namespace tqv_core::media
