// Screen-like I420 test content: a desktop with a text-filled window that
// moves a little every frame (never noise, which no screen looks like).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "media/i420_frame.hpp"

namespace tqv_test {

inline tqv_core::media::I420Frame synthetic_screen(uint64_t width, uint64_t height, uint64_t index) {
  tqv_core::media::I420Frame f;
  f.width = width;
  f.height = height;
  f.captured = std::chrono::steady_clock::now();
  const size_t ys = width * height, cs = (width / 2) * (height / 2);
  f.data.assign(ys + 2 * cs, 128);
  uint8_t* y = f.data.data();
  uint8_t* u = y + ys;
  uint8_t* v = u + cs;
  // Desktop: a soft vertical gradient with a bluish tint.
  for (uint64_t r = 0; r < height; ++r)
    for (uint64_t c = 0; c < width; ++c) y[r * width + c] = static_cast<uint8_t>(60 + (r * 40) / height);
  for (size_t i = 0; i < cs; ++i) {
    u[i] = 150;
    v[i] = 110;
  }
  // Window: white page with dark "glyphs" in lines, moving 4 px a frame.
  const uint64_t ww = width * 2 / 3, wh = height * 2 / 3;
  const uint64_t span = width - ww;
  const uint64_t x0 = ((index * 4) % (2 * span)) < span ? (index * 4) % span : span - (index * 4) % span;
  const uint64_t y0 = height / 8;
  for (uint64_t r = 0; r < wh && y0 + r < height; ++r) {
    for (uint64_t c = 0; c < ww && x0 + c < width; ++c) {
      uint8_t value = 235;
      if (r < 28) {
        value = 90;  // title bar
      } else {
        const uint64_t line = (r - 28) / 18, row_in = (r - 28) % 18;
        const uint64_t glyph = c / 9, col_in = c % 9;
        if (row_in >= 3 && row_in < 15 && col_in < 7 && (glyph % 11) != 10) {
          // A fixed 7x12 bitmap per character from a small hash.
          uint32_t h = static_cast<uint32_t>(line * 131 + glyph * 31 + 7);
          h ^= h >> 13;
          h *= 0x5bd1e995u;
          h ^= h >> 15;
          if ((h >> ((row_in - 3) * 2 + col_in % 2)) & 1u) value = 30;
        }
      }
      y[(y0 + r) * width + x0 + c] = value;
    }
  }
  for (uint64_t r = y0 / 2; r < (y0 + 28) / 2 && r < height / 2; ++r)
    for (uint64_t c = x0 / 2; c < (x0 + ww) / 2 && c < width / 2; ++c) {
      u[r * (width / 2) + c] = 170;
      v[r * (width / 2) + c] = 100;
    }
  for (uint64_t r = (y0 + 28) / 2; r < (y0 + wh) / 2 && r < height / 2; ++r)
    for (uint64_t c = x0 / 2; c < (x0 + ww) / 2 && c < width / 2; ++c) {
      u[r * (width / 2) + c] = 128;
      v[r * (width / 2) + c] = 128;
    }
  return f;
}

// A console printing new text every frame in the lower left of the screen:
// what keeps an encoder busy on a desktop.
inline void console_output(tqv_core::media::I420Frame& f, uint64_t n) {
  const uint64_t x0 = 8, y0 = f.height / 2, w = f.width / 2, h = f.height / 3;
  for (uint64_t r = 0; r < h; ++r) {
    for (uint64_t c = 0; c < w; ++c) {
      const uint64_t line = r / 14, row_in = r % 14, glyph = c / 8, col_in = c % 8;
      uint8_t value = 20;
      if (row_in >= 2 && row_in < 12 && col_in < 6) {
        uint32_t v = static_cast<uint32_t>((line + n) * 131 + glyph * 31 + n * 17);
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        v ^= v >> 15;
        if ((v >> ((row_in - 2) * 2 + col_in % 3)) & 1u) value = 200;
      }
      f.data[(y0 + r) * f.width + x0 + c] = value;
    }
  }
}

}  // namespace tqv_test
