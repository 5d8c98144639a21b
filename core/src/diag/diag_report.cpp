/*
 * Builds the diagnostics report by running one reader per section over the same DiagSource, then
 * trims the result to the message limit. Two samples of proc/stat with a pause between them give
 * the processor usage, so the caller is blocked for at least that pause whenever the source has a
 * sleep. Trimming comes last because it measures the finished report.
 */
#include "diag/diag_report.hpp"

#include "diag/readers.hpp"

namespace tqv_core::diag {
namespace {

constexpr auto kUsagePause = std::chrono::milliseconds(200);

// The replace handler keeps dump from throwing on a string that is not valid UTF-8.
std::size_t written_size(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

}  // namespace

json build_diag_report(const DiagSource& src) {
  // The processor snapshot and memory first, then the second usage sample.
  const auto first = parse_cpu_times(src.read("proc/stat").value_or(""));
  const CpuInfo cpu = parse_cpuinfo(src.read("proc/cpuinfo").value_or(""));
  json memory = memory_object(src);
  if (src.sleep) src.sleep(kUsagePause);
  const auto second = parse_cpu_times(src.read("proc/stat").value_or(""));
  json disks = disk_list(src);
  json temps = temperature_list(src);

  json report = json::object();
  report["v"] = 1;
  report["ts"] = src.now_s ? src.now_s() : 0;
  report["os"] = os_object(src);
  report["uptime_s"] = uptime_s(src);
  report["cpu"] = {
      {"brand", cpu.brand},
      {"cores", cpu.cores},
      {"threads", cpu.threads},
      {"freq_mhz", cpu.freq_mhz},
      {"usage_pct", usage_value(usage_pct(first, second))},
  };
  report["memory"] = std::move(memory);
  report["disks"] = std::move(disks);
  report["smart"] = disk_health(src);
  report["battery"] = battery_status(src);
  report["temps"] = std::move(temps);
  report["errors"] = recent_system_errors(src);
  fit_report(report);
  return report;
}

json build_diag_report() { return build_diag_report(DiagSource::system()); }

// The whole report is written out again after every removal. Journal entries arrive newest first,
// so the oldest errors go first.
void fit_report(json& report, std::size_t max_bytes) {
  for (const char* list : {"errors", "smart", "disks", "temps"}) {
    auto it = report.find(list);
    if (it == report.end() || !it->is_array()) continue;
    while (!it->empty() && written_size(report) > max_bytes) it->erase(it->size() - 1);
  }
}

}  // namespace tqv_core::diag
