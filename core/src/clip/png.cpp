#include "clip/png.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <spng.h>

namespace tqv_core::clip {

namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

std::unexpected<std::string> failed(const char* step, int err) {
  return std::unexpected(std::string("png: ") + step + ": " + spng_strerror(err));
}

// The PNG format's own limit on either side.
constexpr std::uint32_t kMaxSide = 0x7fffffff;
// Decoding refuses larger images: a small file may announce a huge image.
constexpr std::uint32_t kMaxDecodedSide = 16384;
constexpr std::size_t kMaxDecodedBytes = std::size_t{256} << 20;
// Ancillary chunks (text, colour profiles) are kept within the size of the
// largest image blob we take, and what they decompress to within a few times that.
constexpr std::size_t kMaxChunkBytes = std::size_t{20} << 20;
constexpr std::size_t kMaxChunkCache = std::size_t{64} << 20;

}  // namespace

namespace {

struct Effort {
  int level;
  int filters;
};

std::expected<std::vector<std::uint8_t>, std::string> encode_with(const platform::ClipboardImage& image,
                                                                 Effort effort) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide)
    return std::unexpected(std::string("png: bad image size"));
  if (image.width > SIZE_MAX / 4 / image.height || image.bytes.size() != std::size_t{4} * image.width * image.height)
    return std::unexpected(std::string("png: pixel bytes do not match the size"));
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(std::string("png: out of memory"));
  if (int e = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return failed("buffer", e);
  (void)spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, effort.level);
  (void)spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, effort.filters);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return failed("header", e);
  if (int e = spng_encode_image(ctx.get(), image.bytes.data(), image.bytes.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE))
    return failed("encode", e);
  std::size_t size = 0;
  int err = 0;
  std::unique_ptr<void, MallocFree> buffer(spng_get_png_buffer(ctx.get(), &size, &err));
  if (!buffer) return failed("buffer", err);
  const auto* p = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(p, p + size);
}

}  // namespace

// Screenshots compress well with the adaptive filter at a middle level;
// the encode runs every time the clipboard image changes.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const platform::ClipboardImage& image) {
  return encode_with(image, {6, SPNG_FILTER_CHOICE_ALL});
}

// Trying every filter on every row and the deeper search cost about three
// times as much as the bytes they save.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_quick(const platform::ClipboardImage& image) {
  return encode_with(image, {1, SPNG_FILTER_CHOICE_SUB});
}

std::expected<platform::ClipboardImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("png: out of memory"));
  if (int e = spng_set_image_limits(ctx.get(), kMaxDecodedSide, kMaxDecodedSide)) return failed("limits", e);
  if (int e = spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache)) return failed("limits", e);
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return failed("input", e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return failed("header", e);
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return failed("size", e);
  if (size > kMaxDecodedBytes || !png_size_allowed({ihdr.width, ihdr.height}))
    return std::unexpected(std::string("png: image too large"));
  if (size != std::size_t{4} * ihdr.width * ihdr.height) return std::unexpected(std::string("png: bad decoded size"));
  // RGBA8 expands palettes and low bit depths, takes 16-bit samples to 8
  // and widens gray; the tRNS chunk becomes alpha only when asked.
  platform::ClipboardImage out{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  if (int e = spng_decode_image(ctx.get(), out.bytes.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return failed("decode", e);
  return out;
}

std::optional<PngSize> png_size(std::span<const std::uint8_t> png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  // Within the format's own limit, not ours: this is what the file claims.
  if (spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide)) return std::nullopt;
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size())) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr)) return std::nullopt;
  return PngSize{ihdr.width, ihdr.height};
}

bool png_size_allowed(PngSize size) {
  return size.width <= kMaxDecodedSide && size.height <= kMaxDecodedSide &&
         std::uint64_t{size.width} * size.height <= kMaxDecodedPixels;
}

}  // namespace tqv_core::clip
