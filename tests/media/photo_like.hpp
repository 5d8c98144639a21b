// Photograph-like I420 test content: smooth shading with detail at every
// scale (value noise summed over octaves, so the spectrum falls off like a
// natural image's), a few soft-edged shapes and fine grain. `pan` shifts the
// whole picture, as a video or a dragged photo moves between frames.
#pragma once

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "media/i420_frame.hpp"

namespace tqv_test {

namespace photo_detail {

inline uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x27d4eb2du ^ y * 0x165667b1u ^ seed * 0x9e3779b9u;
  h ^= h >> 15;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// Smooth noise in 0..1 with features `cell` pixels apart.
inline double value_noise(double x, double y, double cell, uint32_t seed) {
  const double fx = x / cell, fy = y / cell;
  const double ix = std::floor(fx), iy = std::floor(fy);
  const double tx = fx - ix, ty = fy - iy;
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const auto at = [&](double cx, double cy) {
    return (hash(static_cast<uint32_t>(static_cast<int64_t>(cx)), static_cast<uint32_t>(static_cast<int64_t>(cy)),
                 seed) &
            0xFFFF) /
           65535.0;
  };
  const double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

inline double field(double x, double y, uint32_t seed) {
  double v = 0, amp = 0.5, cell = 256;
  for (int o = 0; o < 7; ++o, amp *= 0.55, cell /= 2) v += amp * value_noise(x, y, cell, seed + o);
  return v;  // about 0..1
}

}  // namespace photo_detail

inline tqv_core::media::I420Frame photo_like(uint64_t width, uint64_t height, int64_t pan = 0) {
  using namespace photo_detail;
  tqv_core::media::I420Frame f;
  f.width = width;
  f.height = height;
  f.captured = std::chrono::steady_clock::now();
  const size_t ys = width * height, cs = (width / 2) * (height / 2);
  f.data.resize(ys + 2 * cs);
  uint8_t* y = f.data.data();
  uint8_t* u = y + ys;
  uint8_t* v = u + cs;
  for (uint64_t r = 0; r < height; ++r) {
    for (uint64_t c = 0; c < width; ++c) {
      const double x = static_cast<double>(static_cast<int64_t>(c) + pan) + 4096, yy = static_cast<double>(r) + 4096;
      double l = 30 + 190 * field(x, yy, 1);
      // Soft-edged discs: objects in front of the background.
      const double dx = std::fmod(x, 480) - 240, dy = std::fmod(yy, 400) - 200;
      const double edge = std::sqrt(dx * dx + dy * dy) - 120;
      if (edge < 3) l = l * 0.55 + 90 * (edge < -3 ? 1.0 : (3 - edge) / 6);
      l += static_cast<double>(hash(static_cast<uint32_t>(x), static_cast<uint32_t>(yy), 99) % 9) - 4;  // grain
      y[r * width + c] = static_cast<uint8_t>(std::clamp(l, 16.0, 235.0));
    }
  }
  for (uint64_t r = 0; r < height / 2; ++r) {
    for (uint64_t c = 0; c < width / 2; ++c) {
      const double x = static_cast<double>(static_cast<int64_t>(2 * c) + pan) + 4096, yy = 2.0 * r + 4096;
      u[r * (width / 2) + c] = static_cast<uint8_t>(std::clamp(100 + 60 * field(x, yy, 21), 16.0, 240.0));
      v[r * (width / 2) + c] = static_cast<uint8_t>(std::clamp(100 + 60 * field(x, yy, 41), 16.0, 240.0));
    }
  }
  return f;
}

}  // namespace tqv_test
