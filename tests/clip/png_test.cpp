// Images from the viewer: every PNG colour type becomes RGBA, and a small
// file that announces a huge image is refused before anything is allocated.
#include <gtest/gtest.h>

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "clip/png.hpp"
#include "png_fixture.hpp"

namespace {

namespace clip = tqv_core::clip;
using Bytes = std::vector<std::uint8_t>;

struct Source {
  std::uint8_t color_type;
  std::uint8_t bit_depth;
  Bytes raw;  // packed rows as PNG stores them
  std::vector<spng_plte_entry> plte;
  std::optional<spng_trns> trns;
};

// A 2x1 PNG of the given kind, made with the library's own encoder.
Bytes make_png(const Source& s) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = 2;
  ihdr.height = 1;
  ihdr.bit_depth = s.bit_depth;
  ihdr.color_type = s.color_type;
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  if (!s.plte.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(s.plte.size());
    for (std::size_t k = 0; k < s.plte.size(); ++k) plte.entries[k] = s.plte[k];
    EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
  }
  if (s.trns) {
    spng_trns trns = *s.trns;
    EXPECT_EQ(spng_set_trns(ctx.get(), &trns), 0);
  }
  Bytes raw = s.raw;
  EXPECT_EQ(spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t size = 0;
  int err = 0;
  void* out = spng_get_png_buffer(ctx.get(), &size, &err);
  Bytes png(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + size);
  std::free(out);
  return png;
}

TEST(DecodePng, EveryColourTypeBecomesRgba) {
  spng_trns palette_alpha{};
  palette_alpha.n_type3_entries = 3;
  palette_alpha.type3_alpha[0] = 255;
  palette_alpha.type3_alpha[1] = 100;
  palette_alpha.type3_alpha[2] = 255;
  spng_trns black_is_clear{};  // RGB: this colour is transparent
  struct Case {
    const char* name;
    Source source;
    Bytes rgba;
  };
  const Case cases[] = {
      {"gray 8", {SPNG_COLOR_TYPE_GRAYSCALE, 8, {10, 200}, {}, {}}, {10, 10, 10, 255, 200, 200, 200, 255}},
      {"gray 1", {SPNG_COLOR_TYPE_GRAYSCALE, 1, {0b0100'0000}, {}, {}}, {0, 0, 0, 255, 255, 255, 255, 255}},
      {"gray+alpha", {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {10, 128, 200, 0}, {}, {}},
       {10, 10, 10, 128, 200, 200, 200, 0}},
      {"palette 2 with tRNS",
       {SPNG_COLOR_TYPE_INDEXED, 2, {0b0110'0000}, {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 255}}, palette_alpha},
       {255, 0, 0, 100, 0, 0, 255, 255}},
      {"RGB 16 with tRNS",
       {SPNG_COLOR_TYPE_TRUECOLOR, 16, {0x34, 0x12, 0xCD, 0xAB, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, {}, black_is_clear},
       {0x12, 0xAB, 0xFF, 255, 0, 0, 0, 0}},
      {"RGBA 8", {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = clip::decode_png(make_png(c.source));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->bytes, c.rgba);
  }
}

Bytes announcing(std::uint32_t width, std::uint32_t height) { return tqv_test::png_announcing(width, height); }

TEST(DecodePng, SmallFileAnnouncingAHugeImageIsRefused) {
  ASSERT_TRUE(clip::decode_png(announcing(1, 1)));  // the rewrite itself keeps the file valid
  for (auto [w, h] : {std::pair{16385u, 1u}, std::pair{1u, 16385u}, std::pair{16384u, 16384u},
                      std::pair{16384u, 4097u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto image = clip::decode_png(announcing(w, h));
    ASSERT_FALSE(image);
    if (w <= 16384 && h <= 16384) EXPECT_EQ(image.error(), "png: image too large");  // above 256 MiB of RGBA
  }
}

// What one image may cost to decode is bounded by its pixels, not by its
// file: a flat 8192 x 8192 picture is a 65 kB file and seconds of decoding.
// The largest taken is that picture (256 MiB of RGBA); a camera photo and an
// 8K screenshot fit.
TEST(DecodePng, PixelCountIsCappedBeforeDecoding) {
  struct Case {
    std::uint32_t w, h;
    bool refused;
  };
  for (const Case c : {Case{8193, 8192, true}, Case{8192, 8193, true}, Case{16384, 4097, true},
                       Case{8192, 8192, false}, Case{16384, 4096, false}, Case{6000, 4000, false},
                       Case{7680, 4320, false}, Case{3840, 2160, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto image = clip::decode_png(announcing(c.w, c.h));
    ASSERT_FALSE(image);  // the file holds one pixel, whatever it announces
    if (c.refused) EXPECT_EQ(image.error(), "png: image too large");
    else EXPECT_NE(image.error(), "png: image too large");
  }
}

}  // namespace
