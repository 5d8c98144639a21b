// The frame record that capture hands to the pump and the pump to the
// encoders: planar YUV 4:2:0 without row padding.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tqv_core::media {

struct I420Frame {
  // Y plane (width*height), then U, then V ((width/2)*(height/2) each).
  // An empty buffer stands for a uniform frame.
  std::vector<uint8_t> data;
  // When the conversion that produced the frame finished.
  std::chrono::steady_clock::time_point captured{};
  uint64_t width = 0;
  uint64_t height = 0;

  size_t y_size() const { return static_cast<size_t>(width * height); }
  size_t chroma_size() const { return static_cast<size_t>((width / 2) * (height / 2)); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + y_size(); }
  const uint8_t* v() const { return data.data() + y_size() + chroma_size(); }
};

}  // namespace tqv_core::media
