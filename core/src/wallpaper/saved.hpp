// The record of wallpaper.json: the wallpaper and background colour in
// force before the host hid the wallpaper.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tqv_core::wallpaper {

struct Saved {
  std::string wallpaper;  // empty when there was none
  uint32_t color = 0;     // 0x00BBGGRR: red in the lowest byte
  bool operator==(const Saved&) const = default;
};

// Reads the whole text as one record, as an object (keys in any order,
// unknown keys skipped, a repeated key refused) or as the array
// [wallpaper, color]. Errors name the position: "{} at line {} column {}".
std::expected<Saved, std::string> saved_from_str(std::string_view text);

// The compact object {"wallpaper":...,"color":...}, keys in that order.
std::string saved_to_json(const Saved& saved);

}  // namespace tqv_core::wallpaper
