// A valid one-pixel PNG whose header announces another size: what a small
// file may claim costs nothing to make.
#pragma once

#include <cstdint>
#include <vector>

#include "clip/png.hpp"

namespace tqv_test {

inline std::uint32_t png_crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t k = 0; k < n; ++k) {
    c ^= p[k];
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::vector<std::uint8_t> png_announcing(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = tqv_core::clip::encode_png({1, 1, {1, 2, 3, 4}}).value();
  // Signature (8), length (4), "IHDR" at 12, width at 16, height at 20, CRC at 29.
  put_be32(&png[16], width);
  put_be32(&png[20], height);
  put_be32(&png[29], png_crc32(&png[12], 17));
  return png;
}

}  // namespace tqv_test
