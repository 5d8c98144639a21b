/*
 * Hashes a sparse sample of an image's pixels together with its dimensions and full length.
 */
#include <algorithm>

#include "clip/clip_session.hpp"
#include "clip/siphash.hpp"

namespace tqv_core::clip {

namespace {
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kStride = 7 * kChunk;
}  // namespace

std::uint64_t image_fingerprint(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes) {
  SipHasher13 h(0, 0);
  h.update_u64_le(width);
  h.update_u64_le(height);
  h.update_u64_le(bytes.size());
  // For 30000 bytes the offsets are 0 and 28672, so the last chunk is cut to 1328 bytes.
  for (std::size_t off = 0; off < bytes.size(); off += kStride) {
    const auto chunk = bytes.subspan(off, std::min(kChunk, bytes.size() - off));
    h.update_u64_le(chunk.size());
    h.update(chunk);
  }
  return h.finish();
}

}  // namespace tqv_core::clip
