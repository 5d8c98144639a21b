/*
 * Copies each display's id and size and moves its name, using up the list passed by value.
 */
#include "order/screen_selection.hpp"

namespace tqv_core::order {

std::vector<records::ScreenInfo> collect_screen_infos(std::vector<platform::ScreenInfo> displays) {
  std::vector<records::ScreenInfo> out;
  out.reserve(displays.size());
  for (auto& d : displays) out.push_back(records::ScreenInfo{d.id, d.w, d.h, std::move(d.name)});
  return out;
}

}  // namespace tqv_core::order
