/*
 * Blends a mouse pointer shape into a 32-bit image, clipped at its edges. Both ways of drawing ask
 * drawn_rows first, which turns away hidden, empty or too short shapes, so the pixel loops index
 * the buffer without further checks. PointerUnderlay copies the covered rectangle before it draws
 * and writes it back on restore or at the next draw.
 */
#include "platform/capture/pointer.hpp"

#include <algorithm>
#include <cstring>

namespace tqv_core::platform {

namespace {

// The rows of the shape that are drawn; 0 when nothing is.
uint32_t drawn_rows(const PointerState& p) {
  const PointerShape& s = p.shape;
  if (!p.visible || s.buffer.empty() || s.width == 0) return 0;
  const uint32_t drawn = s.type == PointerShape::Monochrome ? s.height / 2 : s.height;
  if (drawn == 0) return 0;
  // Monochrome rows hold one bit a pixel: a shape 10 pixels wide takes (10 + 7) / 8 = 2 bytes,
  // against 40 in colour.
  const size_t bytes_per_row = s.type == PointerShape::Monochrome ? (s.width + 7) / 8 : size_t{s.width} * 4;
  const size_t rows_needed = s.type == PointerShape::Monochrome ? size_t{drawn} * 2 : drawn;
  // The last row may end right after its pixels, without the padding up to pitch.
  if (s.pitch < bytes_per_row || s.buffer.size() < (rows_needed - 1) * s.pitch + bytes_per_row) return 0;
  return drawn;
}

}  // namespace

void draw_pointer(std::vector<uint8_t>& img, uint32_t width, uint32_t height, const PointerState& p) {
  draw_pointer(img.data(), size_t{width} * 4, width, height, p);
}

void draw_pointer(uint8_t* img, size_t stride, uint32_t width, uint32_t height, const PointerState& p) {
  const PointerShape& s = p.shape;
  const uint32_t drawn = drawn_rows(p);
  if (drawn == 0) return;

  for (uint32_t j = 0; j < drawn; ++j) {
    int64_t py = int64_t{p.y} + j;
    if (py < 0 || py >= height) continue;
    for (uint32_t k = 0; k < s.width; ++k) {
      int64_t px = int64_t{p.x} + k;
      if (px < 0 || px >= width) continue;
      uint8_t* d = img + static_cast<size_t>(py) * stride + static_cast<size_t>(px) * 4;
      switch (s.type) {
        case PointerShape::Monochrome: {
          uint8_t bit = static_cast<uint8_t>(0x80 >> (k % 8));
          bool and_bit = s.buffer[size_t{j} * s.pitch + k / 8] & bit;
          bool xor_bit = s.buffer[size_t{j + drawn} * s.pitch + k / 8] & bit;
          // Both bits set invert the pixel. The AND bit alone leaves it as it is; without it the
          // XOR bit picks white or black.
          if (and_bit && xor_bit) {
            d[0] = static_cast<uint8_t>(~d[0]);
            d[1] = static_cast<uint8_t>(~d[1]);
            d[2] = static_cast<uint8_t>(~d[2]);
          } else if (!and_bit) {
            uint8_t v = xor_bit ? 255 : 0;
            d[0] = d[1] = d[2] = v;
          }
          break;
        }
        case PointerShape::Color: {
          const uint8_t* c = &s.buffer[size_t{j} * s.pitch + size_t{k} * 4];
          uint32_t a = c[3];
          // Weighted by alpha: 200 at alpha 128 over 100 gives (25600 + 12700) / 255 = 150.
          for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>((c[i] * a + d[i] * (255 - a)) / 255);
          break;
        }
        case PointerShape::MaskedColor: {
          const uint8_t* c = &s.buffer[size_t{j} * s.pitch + size_t{k} * 4];
          // A non-zero fourth byte XORs the colour into the image, zero replaces the pixel.
          for (int i = 0; i < 3; ++i) d[i] = c[3] ? static_cast<uint8_t>(d[i] ^ c[i]) : c[i];
          break;
        }
        default:
          return;
      }
    }
  }
}

void PointerUnderlay::draw(uint8_t* img, size_t stride, uint32_t width, uint32_t height, const PointerState& p) {
  // An earlier pointer must go first, or it would be saved as background. The image it was drawn
  // into must still exist here.
  restore();
  const uint32_t drawn = drawn_rows(p);
  if (drawn == 0) return;
  const int64_t x0 = std::max<int64_t>(p.x, 0), x1 = std::min<int64_t>(int64_t{p.x} + p.shape.width, width);
  const int64_t y0 = std::max<int64_t>(p.y, 0), y1 = std::min<int64_t>(int64_t{p.y} + drawn, height);
  if (x0 >= x1 || y0 >= y1) return;
  img_ = img;
  stride_ = stride;
  offset_ = static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4;
  row_bytes_ = static_cast<size_t>(x1 - x0) * 4;
  rows_ = static_cast<size_t>(y1 - y0);
  saved_.resize(row_bytes_ * rows_);
  for (size_t r = 0; r < rows_; ++r) std::memcpy(&saved_[r * row_bytes_], img_ + offset_ + r * stride_, row_bytes_);
  draw_pointer(img, stride, width, height, p);
}

void PointerUnderlay::restore() {
  if (!img_) return;
  for (size_t r = 0; r < rows_; ++r) std::memcpy(img_ + offset_ + r * stride_, &saved_[r * row_bytes_], row_bytes_);
  // Null means nothing is saved, so a second restore does nothing.
  img_ = nullptr;
}

}  // namespace tqv_core::platform
