#include "platform/capture/pointer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tqv_core::platform;

std::vector<uint8_t> image(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    px[4 * i] = b;
    px[4 * i + 1] = g;
    px[4 * i + 2] = r;
    px[4 * i + 3] = 77;
  }
  return px;
}

const uint8_t* at(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) { return &img[(y * w + x) * 4]; }

TEST(Pointer, MonochromeMasks) {
  // One row of four pixels: AND bits 1,1,0,0 and XOR bits 0,1,1,0.
  PointerState p{true, 1, 1, {PointerShape::Monochrome, 4, 2, 1, {0b11000000, 0b01100000}}};
  auto img = image(8, 4, 10, 20, 30);
  draw_pointer(img, 8, 4, p);
  struct Want {
    uint32_t x;
    uint8_t b, g, r;
  };
  const Want want[] = {{1, 10, 20, 30}, {2, 245, 235, 225}, {3, 255, 255, 255}, {4, 0, 0, 0}, {5, 10, 20, 30}};
  for (const auto& w : want) {
    const uint8_t* d = at(img, 8, w.x, 1);
    EXPECT_EQ(d[0], w.b) << w.x;
    EXPECT_EQ(d[1], w.g) << w.x;
    EXPECT_EQ(d[2], w.r) << w.x;
    EXPECT_EQ(d[3], 77) << "alpha is never changed";
  }
  // The row below the drawn half stays untouched.
  EXPECT_EQ(at(img, 8, 4, 2)[0], 10);
}

TEST(Pointer, ColourBlendsWithAlpha) {
  // Two pixels: opaque blue-ish, half-transparent white.
  PointerState p{true, 0, 0, {PointerShape::Color, 2, 1, 8, {200, 100, 50, 255, 255, 255, 255, 128}}};
  auto img = image(4, 2, 0, 0, 0);
  draw_pointer(img, 4, 2, p);
  EXPECT_EQ(at(img, 4, 0, 0)[0], 200);
  EXPECT_EQ(at(img, 4, 0, 0)[1], 100);
  EXPECT_EQ(at(img, 4, 0, 0)[2], 50);
  EXPECT_EQ(at(img, 4, 1, 0)[0], 128);  // (255*128 + 0*127) / 255
}

TEST(Pointer, MaskedColourXorsOrReplaces) {
  PointerState p{true, 0, 0, {PointerShape::MaskedColor, 2, 1, 8, {0xFF, 0x0F, 0x00, 1, 9, 8, 7, 0}}};
  auto img = image(2, 1, 0xF0, 0xF0, 0xF0);
  draw_pointer(img, 2, 1, p);
  EXPECT_EQ(at(img, 2, 0, 0)[0], 0x0F);
  EXPECT_EQ(at(img, 2, 0, 0)[1], 0xFF);
  EXPECT_EQ(at(img, 2, 0, 0)[2], 0xF0);
  EXPECT_EQ(at(img, 2, 1, 0)[0], 9);
  EXPECT_EQ(at(img, 2, 1, 0)[2], 7);
}

TEST(Pointer, ClippedHiddenOrEmptyDrawsNothingOutside) {
  std::vector<uint8_t> white(16 * 4, 255);
  PointerShape shape{PointerShape::Color, 4, 4, 16, std::vector<uint8_t>(64, 0)};
  for (auto& v : shape.buffer) v = 0;
  for (size_t i = 3; i < 64; i += 4) shape.buffer[i] = 255;  // opaque black
  auto img = image(4, 4, 255, 255, 255);
  draw_pointer(img, 4, 4, PointerState{true, -3, 2, shape});  // only column 0, rows 2..3 inside
  int black = 0;
  for (size_t i = 0; i < 16; ++i) black += img[4 * i] == 0;
  EXPECT_EQ(black, 2);
  EXPECT_EQ(at(img, 4, 0, 3)[0], 0);

  auto untouched = image(4, 4, 255, 255, 255);
  auto img2 = untouched;
  draw_pointer(img2, 4, 4, PointerState{false, 0, 0, shape});
  draw_pointer(img2, 4, 4, PointerState{true, 0, 0, PointerShape{}});
  draw_pointer(img2, 4, 4, PointerState{true, 10, 10, shape});
  EXPECT_EQ(img2, untouched);
}

}  // namespace
