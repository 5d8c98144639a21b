/*
 * Puts lists into their fixed orders in place. Floats go through total_order_key because plain <
 * is no valid sort order once a NaN appears.
 */
#include "order/sorts.hpp"

#include <algorithm>

#include "order/compare.hpp"

namespace tqv_core::order {

bool contains_origin(const platform::DisplayInfo& d) {
  // Right and bottom are exclusive: of two displays spanning -1920 to 0 and 0 to 1920, only the
  // second can hold the origin.
  return d.left <= 0 && d.top <= 0 && d.right > 0 && d.bottom > 0;
}

void sort_displays(std::vector<platform::DisplayInfo>& displays) {
  std::stable_partition(displays.begin(), displays.end(), contains_origin);
}

void sort_dir_entries(std::vector<std::filesystem::directory_entry>& entries) {
  // On this system names are already the file system's bytes.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return bytes_less(a.path().filename().native(), b.path().filename().native());
  });
}

double summary_event_time(const nlohmann::json& event) {
  if (!event.is_object()) return 0.0;
  const auto it = event.find("t_s");
  // An event without a usable time counts as 0.0 and so sorts ahead of positive times.
  if (it == event.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

void sort_summary_events(std::vector<nlohmann::json>& events) {
  if (events.size() < 2) return;
  std::vector<std::pair<int64_t, std::size_t>> keys;
  keys.reserve(events.size());
  // Keys are computed once per event, so comparisons need no JSON lookups.
  for (std::size_t i = 0; i < events.size(); ++i) keys.emplace_back(total_order_key(summary_event_time(events[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<nlohmann::json> sorted;
  sorted.reserve(events.size());
  // Each index occurs exactly once, so no event is moved from twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(events[index]));
  events = std::move(sorted);
}

// Values with equal keys have identical bits, so an unstable sort makes no visible difference.
void sort_f64(std::vector<double>& values) { std::sort(values.begin(), values.end(), total_order_less); }

void sort_u32_pairs(std::vector<std::pair<uint32_t, uint32_t>>& pairs) { std::sort(pairs.begin(), pairs.end()); }

}  // namespace tqv_core::order
