// Which displays the host has, in which order, how an index picks one and
// what the viewer is shown of them. The enumeration itself is the layer's;
// the order, the cache and the virtual all-displays entry are here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_info.hpp"
#include "platform/screen_info.hpp"

namespace tqv_core::platform {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using Enumerator = std::function<std::vector<DisplayInfo>()>;

inline constexpr const char* kAllDisplaysName = "*";

// Stable sort whose only key is whether a display contains the desktop
// origin: that one (the primary) comes first, the rest keep their order.
void sort_displays(std::vector<DisplayInfo>& displays);

// The "*" entry: the bounding box of all displays with width and height
// rounded down to even; none for an empty list.
std::optional<DisplayInfo> virtual_display(const std::vector<DisplayInfo>& displays);

// What Platform::displays answers: id j, size of the rectangle, "Display j+1".
std::vector<ScreenInfo> screen_infos(const std::vector<DisplayInfo>& displays);

// What Platform::all_displays answers: only with two or more displays.
std::optional<ScreenInfo> all_displays_info(const std::vector<DisplayInfo>& displays);

// The display list of a platform, re-enumerated by lookups at most once
// every 2 s.
class DisplayCache {
 public:
  DisplayCache(Enumerator enumerate, SteadyClock clock);

  // Fresh enumeration stamped with the time read just before it.
  void refresh();
  // Replaces the list, stamped with the given time.
  void store(std::vector<DisplayInfo> displays, std::chrono::steady_clock::time_point taken);
  // kAllDisplays gives the "*" entry, an index past the end the first
  // display, an empty list none.
  std::optional<DisplayInfo> lookup(uint32_t index);

  const Enumerator& enumerate() const { return enumerate_; }
  const SteadyClock& clock() const { return clock_; }

 private:
  Enumerator enumerate_;
  SteadyClock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point taken_{};
  std::vector<DisplayInfo> displays_;
};

}  // namespace tqv_core::platform
