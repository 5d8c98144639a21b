// Sizes and intervals a capture works with.
#pragma once

#include <cstdint>
#include <utility>

namespace tqv_core::platform {

// Milliseconds between frames: 1000 / fps, with fps below 2 counted as 1.
constexpr uint32_t frame_interval_ms(uint32_t fps) { return 1000u / (fps >= 2 ? fps : 1u); }

// Target size of a w x h source for a maximum width: scaled down to the
// maximum width when wider, each side rounded down to even, at least 2.
constexpr std::pair<uint32_t, uint32_t> capture_target_size(uint32_t w, uint32_t h, uint32_t max_width) {
  uint32_t tw = w, th = h;
  if (max_width < w) {
    tw = max_width;
    th = static_cast<uint32_t>(uint64_t{h} * max_width / w);
  }
  auto even = [](uint32_t v) { v &= ~1u; return v < 4 ? 2u : v; };
  return {even(tw), even(th)};
}

}  // namespace tqv_core::platform
