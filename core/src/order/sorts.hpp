// The fixed orders of the lists the core hands out, saves or reports. Each
// reorders its list in place; where marked stable, equal keys keep their
// input order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display_info.hpp"

namespace tqv_core::order {

// True when the display's rectangle holds the desktop origin:
// left <= 0, top <= 0, right > 0 and bottom > 0.
bool contains_origin(const platform::DisplayInfo& display);

// Displays holding the origin first, each group in input order (stable). The
// primary display thus comes to position 0.
void sort_displays(std::vector<platform::DisplayInfo>& displays);

// A folder's entries by their own name, ascending in byte order, files and
// folders together (stable).
void sort_dir_entries(std::vector<std::filesystem::directory_entry>& entries);

// The key by which a summary event is ordered: its numeric "t_s", else 0.0.
double summary_event_time(const nlohmann::json& event);

// Summary events by "t_s" ascending in the total order of floats (stable).
void sort_summary_events(std::vector<nlohmann::json>& events);

// Ascending in the total order of floats.
void sort_f64(std::vector<double>& values);

// By first member, then second member, ascending.
void sort_u32_pairs(std::vector<std::pair<uint32_t, uint32_t>>& pairs);

}  // namespace tqv_core::order
