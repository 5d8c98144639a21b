/*
 * Checks how a mouse pointer is painted over an image of four-byte pixels. The cases build a small
 * solid image, draw pointer states into it and compare the bytes with values worked out from the
 * mask or blend rule. The last case takes draw_pointer's result as the reference for
 * PointerUnderlay, which works on a raw buffer with a row stride and must also undo its drawing.
 */
#include "platform/capture/pointer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tqv_core::platform;

// Bytes run blue, green, red, alpha. Alpha is 77, neither 0 nor 255, so clearing or filling it
// would show in a comparison.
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
  // The shape's height of 2 counts both masks, so one row is drawn, at x 1 to 4. AND 1 with XOR 0
  // keeps the pixel, 1 with 1 inverts it (255 - 10 = 245), 0 with 1 gives white, 0 with 0 black.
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
  // Mask byte 1 XORs: 0xF0 ^ 0xFF = 0x0F. Mask byte 0 replaces, giving 9, 8, 7.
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

// Drawn into padded rows, the pointer lands where it does in a tight image,
// the padding stays as it was, and restore() gives the image back whole,
// also when the pointer hangs over an edge.
TEST(Pointer, UnderlayDrawsIntoPaddedRowsAndRestores) {
  PointerShape shape{PointerShape::Color, 3, 3, 12, std::vector<uint8_t>(36, 0)};
  for (size_t i = 0; i < 36; i += 4) {
    shape.buffer[i] = 10;
    shape.buffer[i + 1] = 20;
    shape.buffer[i + 2] = 30;
    // Alpha cycles through 15, 75, 135, 195, out of step with the three-pixel rows, so a shifted
    // row shows.
    shape.buffer[i + 3] = static_cast<uint8_t>(60 * (i / 4 % 4) + 15);
  }
  const uint32_t w = 6, h = 5;
  const size_t stride = w * 4 + 8;
  // Wholly inside; over the left and bottom edges; over the right and top, leaving just pixel (5,
  // 0); wholly outside.
  for (auto [x, y] : {std::pair{1, 1}, {-1, 3}, {5, -2}, {9, 9}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    auto tight = image(w, h, 200, 150, 100);
    std::vector<uint8_t> padded(stride * h, 9);
    for (uint32_t r = 0; r < h; ++r) std::copy_n(&tight[r * w * 4], w * 4, &padded[r * stride]);
    const auto original = padded;
    PointerState p{true, x, y, shape};
    draw_pointer(tight, w, h, p);
    PointerUnderlay under;
    // restore() takes no arguments and writes back into this buffer, so padded must not be resized
    // or freed before it.
    under.draw(padded.data(), stride, w, h, p);
    for (uint32_t r = 0; r < h; ++r) {
      EXPECT_TRUE(std::equal(&tight[r * w * 4], &tight[(r + 1) * w * 4], &padded[r * stride])) << r;
      EXPECT_TRUE(std::all_of(&padded[r * stride + w * 4], &padded[(r + 1) * stride], [](uint8_t v) { return v == 9; }));
    }
    under.restore();
    EXPECT_EQ(padded, original);
    under.restore();  // a second restore changes nothing
    EXPECT_EQ(padded, original);
  }
}

}  // namespace
