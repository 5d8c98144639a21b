// Battery from /sys/class/power_supply and sensors from /sys/class/thermal.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "diag/readers.hpp"
#include "diag/text.hpp"

namespace tqv_core::diag {
namespace {

// A missing attribute gives an empty string, so a battery without a "scope" or "present" file
// passes the exclusion tests in battery_status.
std::string attr(const DiagSource& src, const std::string& dir, const char* name) {
  auto text = src.read(dir + "/" + name);
  return text ? clean_text(*text) : std::string();
}

}  // namespace

json battery_status(const DiagSource& src) {
  // No leading slash: an absolute path would replace the source's root when DiagSource::read joins
  // the two.
  const std::string base = "sys/class/power_supply";
  bool ac = false;
  std::optional<std::string> battery;
  for (const auto& name : src.list(base)) {
    const std::string dir = base + "/" + name;
    const std::string type = attr(src, dir, "type");
    if (type == "Mains") {
      if (attr(src, dir, "online") == "1") ac = true;
    } else if (type == "Battery" && !battery) {
      // A mouse's or headset's battery says scope "Device"; an absent
      // battery slot says present 0. Neither is the system's battery.
      if (attr(src, dir, "scope") == "Device" || attr(src, dir, "present") == "0") continue;
      // The first suitable battery in name order wins, but the loop goes on because a mains supply
      // may be listed after it.
      battery = dir;
    }
  }
  if (!battery) return nullptr;
  const auto capacity = parse_u64(attr(src, *battery, "capacity"));
  json b = json::object();
  // A capacity that is unreadable or above 100 becomes null instead of being clamped.
  b["percent"] = capacity && *capacity <= 100 ? json(*capacity) : json(nullptr);
  b["charging"] = attr(src, *battery, "status") == "Charging";
  b["ac"] = ac;
  b["cycles"] = nullptr;
  b["condition"] = nullptr;
  return b;
}

json temperature_list(const DiagSource& src) {
  const std::string base = "sys/class/thermal";
  std::vector<std::pair<std::uint64_t, std::string>> zones;
  for (const auto& name : src.list(base)) {
    constexpr std::string_view prefix = "thermal_zone";
    if (name.rfind(prefix, 0) != 0) continue;
    if (auto n = parse_u64(std::string_view(name).substr(prefix.size()))) zones.emplace_back(*n, name);
  }
  // Sorting by the parsed number puts thermal_zone2 before thermal_zone10, which the name order of
  // list would reverse.
  std::sort(zones.begin(), zones.end());
  json out = json::array();
  for (const auto& [n, name] : zones) {
    // Only accepted sensors count towards the limit, so zones skipped below take no slot.
    if (out.size() >= kMaxSensors) break;
    const std::string dir = base + "/" + name;
    const auto milli = parse_i64(attr(src, dir, "temp"));
    if (!milli) continue;
    // The kernel reports thousandths of a degree Celsius: 45500 becomes 45.5. Zero and negative
    // readings are dropped on the next line.
    const double c = static_cast<double>(*milli) / 1000.0;
    if (!std::isfinite(c) || c <= 0) continue;
    std::string label = attr(src, dir, "type");
    json t = json::object();
    t["label"] = label.empty() ? name : label;
    t["c"] = round1(c);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tqv_core::diag
