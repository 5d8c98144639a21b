// One display as the viewer is shown it.
#pragma once

#include <cstdint>
#include <string>

namespace tqv_core::platform {

// Display index standing for all displays together.
inline constexpr uint32_t kAllDisplays = 4294967295u;

struct ScreenInfo {
  uint32_t id = 0;  // display index, or kAllDisplays
  uint32_t w = 0;
  uint32_t h = 0;
  std::string name;

  bool operator==(const ScreenInfo&) const = default;
};

}  // namespace tqv_core::platform
