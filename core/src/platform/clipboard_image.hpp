// An image on the clipboard.
#pragma once

#include <cstdint>
#include <vector>

namespace tqv_core::platform {

struct ClipboardImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;  // RGBA, 4 * width * height, row by row

  bool operator==(const ClipboardImage&) const = default;
};

}  // namespace tqv_core::platform
