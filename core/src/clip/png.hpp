// PNG for clipboard images: host images go to the viewer encoded as RGBA
// with 8 bits per channel; images from the viewer are decoded to RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard_image.hpp"

namespace tqv_core::clip {

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const platform::ClipboardImage& image);

// RGBA 8-bit pixels of the first frame of a PNG, any colour type converted
// (transparency chunks become alpha); at most 16,384 pixels a side and
// 256 MiB of pixels, whatever the file announces.
std::expected<platform::ClipboardImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace tqv_core::clip
