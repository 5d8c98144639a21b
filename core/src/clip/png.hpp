// PNG for clipboard images: host images go to the viewer encoded as RGBA
// with 8 bits per channel; images from the viewer are decoded to RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard_image.hpp"

namespace tqv_core::clip {

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const platform::ClipboardImage& image);

// The same image in about a third of the time and a somewhat larger file:
// for a PNG that only stays on this computer's clipboard.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_quick(const platform::ClipboardImage& image);

// Decoding costs by the pixel, whatever the file's size (a flat picture of
// 8192 x 8192 is a 65 kB file and seconds of work): images above this many
// pixels are refused before anything is decoded. Decoding runs one picture
// at a time off the window thread (png_lane.hpp), so the cap is what memory
// allows: that picture, 256 MiB of RGBA.
inline constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 26;

// RGBA 8-bit pixels of the first frame of a PNG, any colour type converted
// (transparency chunks become alpha); at most 16,384 pixels a side and
// kMaxDecodedPixels (256 MiB of RGBA), whatever the file announces.
std::expected<platform::ClipboardImage, std::string> decode_png(std::span<const std::uint8_t> png);

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a PNG announces, read from its header alone; none when the bytes
// are no PNG.
std::optional<PngSize> png_size(std::span<const std::uint8_t> png);

// Whether decode_png takes a picture of this size.
bool png_size_allowed(PngSize size);

}  // namespace tqv_core::clip
