/*
 * Turns the enumerated display rectangles into what callers pick from and keeps them in a
 * short-lived cache. The free functions compute from the list they are given; DisplayCache holds
 * the list under its mutex together with the time it was taken. A position in that list serves
 * both as the screen id and as the index for lookup, so its order matters.
 */
#include "platform/displays.hpp"

#include "order/sorts.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace tqv_core::platform {

void sort_displays(std::vector<DisplayInfo>& displays) { order::sort_displays(displays); }

std::optional<DisplayInfo> virtual_display(const std::vector<DisplayInfo>& displays) {
  if (displays.empty()) return std::nullopt;
  // Starting from the opposite extremes lets the first display set all four edges; 64 bits keep
  // the differences from overflowing.
  int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (const auto& d : displays) {
    left = std::min<int64_t>(left, d.left);
    top = std::min<int64_t>(top, d.top);
    right = std::max<int64_t>(right, d.right);
    bottom = std::max<int64_t>(bottom, d.bottom);
  }
  // Clearing the lowest bit makes the size even. Edges -1367 and 1920 give 3287, so 3286, and the
  // right edge moves to 1919.
  int64_t w = std::max<int64_t>(right - left, 0) & ~int64_t{1};
  int64_t h = std::max<int64_t>(bottom - top, 0) & ~int64_t{1};
  return DisplayInfo{kAllDisplaysName, static_cast<int32_t>(left), static_cast<int32_t>(top),
                     static_cast<int32_t>(left + w), static_cast<int32_t>(top + h)};
}

std::vector<ScreenInfo> screen_infos(const std::vector<DisplayInfo>& displays) {
  std::vector<ScreenInfo> out;
  for (size_t j = 0; j < displays.size(); ++j) {
    const auto& d = displays[j];
    out.push_back({static_cast<uint32_t>(j), static_cast<uint32_t>(d.right - d.left),
                   static_cast<uint32_t>(d.bottom - d.top), fmt::format("Display {}", j + 1)});
  }
  return out;
}

std::optional<ScreenInfo> all_displays_info(const std::vector<DisplayInfo>& displays) {
  // With two or more displays virtual_display has a result, so v can be used unchecked.
  if (displays.size() < 2) return std::nullopt;
  auto v = virtual_display(displays);
  return ScreenInfo{kAllDisplays, static_cast<uint32_t>(v->right - v->left), static_cast<uint32_t>(v->bottom - v->top),
                    "All displays"};
}

DisplayCache::DisplayCache(Enumerator enumerate, SteadyClock clock)
    : enumerate_(std::move(enumerate)), clock_(std::move(clock)) {}

void DisplayCache::refresh() {
  // Read before the enumeration, so that a slow one makes the list look older, not fresher than it
  // is.
  auto taken = clock_();
  auto displays = enumerate_();
  store(std::move(displays), taken);
}

void DisplayCache::store(std::vector<DisplayInfo> displays, std::chrono::steady_clock::time_point taken) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  taken_ = taken;
}

std::optional<DisplayInfo> DisplayCache::lookup(uint32_t index) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  // Exactly 2 s still counts as fresh, and so does a stamp in the future.
  if (now > taken_ && now - taken_ > std::chrono::seconds(2)) {
    // Runs with mutex_ held, so the enumerator must not call back into this cache; refresh() calls
    // it without the lock.
    displays_ = enumerate_();
    taken_ = now;
  }
  if (index == kAllDisplays) return virtual_display(displays_);
  if (displays_.empty()) return std::nullopt;
  return index < displays_.size() ? displays_[index] : displays_.front();
}

}  // namespace tqv_core::platform
