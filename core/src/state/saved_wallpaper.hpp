// wallpaper.json: the desktop wallpaper and background colour in force
// before the host hid the wallpaper.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tqv_core::state {

struct Saved {
  // Path of the wallpaper image as the system reported it; empty for none.
  std::string wallpaper;
  // Background colour: red in the lowest byte, then green, then blue.
  uint32_t color = 0;

  // The whole text as one record, in object or array form.
  static std::expected<Saved, std::string> from_str(std::string_view text);

  // The compact object: {"wallpaper":"...","color":N}.
  std::string to_json() const;

  bool operator==(const Saved&) const = default;
};

}  // namespace tqv_core::state
