// The parts of the diagnostics report, each read from a DiagSource. Every
// reader turns what it cannot read into the field's null or empty form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diag/diag_source.hpp"

namespace tqv_core::diag {

using nlohmann::json;

// Limits that keep the report inside one data-channel message.
inline constexpr std::size_t kMaxDisks = 64;
inline constexpr std::size_t kMaxSensors = 64;
inline constexpr std::size_t kMaxErrors = 20;
inline constexpr std::size_t kMaxMessageChars = 512;

// "os": family, name, version, kernel, host, arch.
json os_object(const DiagSource& src);
std::string arch_name(std::string_view machine);

// Whole seconds since boot, 0 when unreadable.
std::uint64_t uptime_s(const DiagSource& src);

// Busy and total jiffies of the "cpu" line of /proc/stat.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_cpu_times(std::string_view stat);
// Percent of the time between the samples that was not idle; NaN when it
// cannot be told.
double usage_pct(std::optional<CpuTimes> before, std::optional<CpuTimes> after);
// Rounded to one decimal, or null when not finite.
json usage_value(double pct);

struct CpuInfo {
  json brand;     // string or null
  json cores;     // integer or null
  std::uint64_t threads = 0;
  json freq_mhz;  // integer or null
};
CpuInfo parse_cpuinfo(std::string_view cpuinfo);

// "memory": total, used, swap_total, swap_used in bytes.
json memory_object(const DiagSource& src);

// What run_powershell did with a tool's output: trim, one JSON value, an
// array as it is and anything else as an array of one.
std::optional<json> parse_tool_json(std::string_view text);

// "disks": one per mounted block device.
json disk_list(const DiagSource& src);
// "smart": one record per whole disk.
json disk_health(const DiagSource& src);

// "battery": null without a system battery.
json battery_status(const DiagSource& src);
// "temps": thermal zones in numeric order.
json temperature_list(const DiagSource& src);

// "errors": the journal's latest entries of priority 0 to 3.
json recent_system_errors(const DiagSource& src);
// One report entry per journal line that is a JSON object.
json parse_journal(std::string_view lines);

}  // namespace tqv_core::diag
