// Drawing the mouse pointer into a captured image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tqv_core::platform {

struct PointerShape {
  enum Type : uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };
  uint32_t type = Color;
  uint32_t width = 0;
  uint32_t height = 0;  // a monochrome shape holds its two masks: twice the drawn height
  uint32_t pitch = 0;   // bytes a row
  std::vector<uint8_t> buffer;
};

struct PointerState {
  bool visible = false;
  int32_t x = 0;  // the shape's top-left corner, relative to the image
  int32_t y = 0;
  PointerShape shape;
};

// Draws the pointer into a tightly packed BGRA image of width x height; the
// shape's pixel (k, j) lands at (x + k, y + j), pixels outside are skipped.
// Nothing is drawn when the pointer is hidden or the shape is empty.
void draw_pointer(std::vector<uint8_t>& bgra, uint32_t width, uint32_t height, const PointerState& pointer);
// The same into an image whose rows lie stride bytes apart.
void draw_pointer(uint8_t* bgra, size_t stride, uint32_t width, uint32_t height, const PointerState& pointer);

// Draws the pointer into an image that must be given back unchanged (the
// capture's own grab buffer, converted in place instead of copied): what
// lies beneath the pointer is kept and put back by restore().
class PointerUnderlay {
 public:
  void draw(uint8_t* bgra, size_t stride, uint32_t width, uint32_t height, const PointerState& pointer);
  void restore();

 private:
  uint8_t* img_ = nullptr;
  size_t stride_ = 0, offset_ = 0, row_bytes_ = 0, rows_ = 0;
  std::vector<uint8_t> saved_;
};

}  // namespace tqv_core::platform
