// Operating system, uptime, processor and memory from /etc and /proc.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "diag/readers.hpp"
#include "diag/text.hpp"

namespace tqv_core::diag {
namespace {

// "key : value" lines of /proc/cpuinfo and "Key: value" of /proc/meminfo.
template <typename F>
void for_each_pair(std::string_view text, F&& f) {
  // Splits at the first colon, so a value may itself contain colons. Lines without one, such as
  // the blank lines between processors, are skipped. The views passed to f point into the caller's
  // text and must not outlive it.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

// A file that is blank after cleaning counts as missing, so callers apply the same fallback to
// both.
std::optional<std::string> read_line(const DiagSource& src, std::string_view path) {
  auto text = src.read(path);
  if (!text) return std::nullopt;
  auto clean = clean_text(*text);
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace

std::string arch_name(std::string_view machine) {
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  // Matches i386, i486, i586 and i686; other names fall through and are reported as they are.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6') {
    return "x86";
  }
  if (machine.empty()) return "unknown";
  return to_valid_utf8(machine);
}

json os_object(const DiagSource& src) {
  auto release_text = src.read("etc/os-release");
  // The second location is tried only when the first cannot be read; an empty first file is still
  // used.
  if (!release_text) release_text = src.read("usr/lib/os-release");
  const auto release = parse_os_release(release_text ? to_valid_utf8(*release_text) : std::string());
  auto field = [&](const char* key) -> std::string {
    auto it = release.find(key);
    return it == release.end() ? std::string() : std::string(trim(it->second));
  };
  const auto kernel = read_line(src, "proc/sys/kernel/osrelease");
  const auto host = read_line(src, "proc/sys/kernel/hostname");
  const auto kernel_name = read_line(src, "proc/sys/kernel/ostype").value_or("Linux");

  // os-release's own default for a missing NAME is "Linux".
  const std::string name = field("NAME").empty() ? "Linux" : field("NAME");
  std::string version = field("PRETTY_NAME");
  // Fallback order for the version: PRETTY_NAME, then name and number such as "Debian 12", then
  // kernel type and release. The raw NAME field is tested here so that the default "Linux" is
  // never paired with a VERSION_ID.
  if (version.empty() && !field("NAME").empty() && !field("VERSION_ID").empty()) {
    version = field("NAME") + " " + field("VERSION_ID");
  }
  if (version.empty()) version = kernel ? kernel_name + " " + *kernel : kernel_name;

  json os = json::object();
  os["family"] = "linux";
  os["name"] = name;
  os["version"] = version;
  os["kernel"] = kernel ? json(*kernel) : json(nullptr);
  os["host"] = host ? json(*host) : json(nullptr);
  os["arch"] = arch_name(src.machine ? src.machine() : std::string());
  return os;
}

std::uint64_t uptime_s(const DiagSource& src) {
  auto text = src.read("proc/uptime");
  if (!text) return 0;
  // The file holds two numbers, uptime and idle time; "12345.67 54321.00" yields 12345.
  const std::string_view first = std::string_view(*text).substr(0, text->find_first_of(" \n"));
  auto secs = parse_double(first);
  if (!secs || !std::isfinite(*secs) || *secs < 0) return 0;
  // Converting a double beyond the range of the integer type is undefined behaviour, so values
  // near 2^64 (about 1.845e19) are capped before the cast.
  if (*secs >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*secs);
}

std::optional<CpuTimes> parse_cpu_times(std::string_view stat) {
  // The first line is the sum over all processors: "cpu  user nice system
  // idle iowait irq softirq steal guest guest_nice"; guest time is already
  // inside user and nice.
  const std::string_view line = stat.substr(0, stat.find('\n'));
  // The trailing space tells the summary line from per-processor lines such as "cpu0".
  if (line.substr(0, 4) != "cpu ") return std::nullopt;
  std::uint64_t fields[8] = {};
  std::size_t count = 0;
  std::size_t pos = 3;
  while (count < 8) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    const auto end = line.find(' ', pos);
    auto v = parse_u64(line.substr(pos, end - pos));
    if (!v) return std::nullopt;
    fields[count++] = *v;
    // After the last field, end is npos, so the next search finds nothing and the loop stops.
    pos = end;
  }
  // Idle is the fourth field, so fewer than four are useless. Later ones that are absent stay 0.
  if (count < 4) return std::nullopt;
  CpuTimes t;
  // Waiting for I/O counts as idle: "cpu  100 0 50 800 50 0 0 0" gives idle 850 and total 1000.
  t.idle = fields[3] + fields[4];
  for (std::size_t i = 0; i < count; ++i) t.total += fields[i];
  return t;
}

// The counters are unsigned, so a sample that ran backwards is rejected before subtracting, as the
// difference would wrap. If total grew by 200 and idle by 150, the result is 25. Two equal samples
// divide zero by zero, which gives NaN and ends up as null in usage_value.
double usage_pct(std::optional<CpuTimes> before, std::optional<CpuTimes> after) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!before || !after || after->total < before->total || after->idle < before->idle) return nan;
  const std::uint64_t total = after->total - before->total;
  const std::uint64_t idle = after->idle - before->idle;
  if (idle > total) return nan;
  // Busy over total, so that a whole-number share stays exact.
  return 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
}

json usage_value(double pct) { return std::isfinite(pct) ? json(round1(pct)) : json(nullptr); }

CpuInfo parse_cpuinfo(std::string_view cpuinfo) {
  CpuInfo info;
  info.brand = nullptr;
  info.cores = nullptr;
  info.freq_mhz = nullptr;
  // Core ids repeat from one package to the next, so a core is identified by package and core id
  // together. Two packages of four cores with two threads each give 16 threads but 8 cores.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical = "0";
  bool brand_seen = false, freq_seen = false;
  for_each_pair(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key == "processor") {
      ++info.threads;
      // Each "processor" line starts a new block. Resetting the package keeps a block without
      // "physical id" from inheriting the one before it.
      physical = "0";
    } else if (key == "model name" && !brand_seen) {
      brand_seen = true;
      info.brand = clean_text(value);
    } else if (key == "cpu MHz" && !freq_seen) {
      // Only the first processor's frequency is considered, even if it does not parse. The
      // fraction is cut off, so 2400.998 becomes 2400.
      freq_seen = true;
      auto mhz = parse_double(value);
      if (mhz && std::isfinite(*mhz) && *mhz >= 0 && *mhz < 1.8e19) info.freq_mhz = static_cast<std::uint64_t>(*mhz);
    } else if (key == "physical id") {
      physical = value;
    } else if (key == "core id") {
      // Uses the package set earlier in the same block, so this relies on "physical id" coming
      // before "core id", as the kernel writes them.
      cores.emplace(physical, value);
    }
  });
  // Without any "processor" line, as with an unreadable file, the details are cleared. Cores stay
  // null when no "core id" was listed.
  if (info.threads == 0) {
    info.brand = nullptr;
    info.freq_mhz = nullptr;
  } else if (!cores.empty()) {
    info.cores = cores.size();
  }
  return info;
}

json memory_object(const DiagSource& src) {
  std::optional<std::uint64_t> mem_total, mem_available, mem_free, swap_total, swap_free;
  if (auto text = src.read("proc/meminfo")) {
    for_each_pair(*text, [&](std::string_view key, std::string_view value) {
      // Values are in kB ("1234 kB").
      auto bytes = parse_u64(value.substr(0, value.find(' ')));
      if (!bytes) return;
      // 16384000 kB becomes 16777216000 bytes.
      const std::uint64_t v = saturating_mul(*bytes, 1024);
      if (key == "MemTotal") mem_total = v;
      else if (key == "MemAvailable") mem_available = v;
      else if (key == "MemFree") mem_free = v;
      else if (key == "SwapTotal") swap_total = v;
      else if (key == "SwapFree") swap_free = v;
    });
  }
  const std::uint64_t total = mem_total.value_or(0);
  // Kernels before 3.14 have no MemAvailable; free memory is the nearest.
  const std::uint64_t available = mem_available.value_or(mem_free.value_or(0));
  json m = json::object();
  m["total"] = total;
  m["used"] = saturating_sub(total, available);
  m["swap_total"] = swap_total.value_or(0);
  m["swap_used"] = saturating_sub(swap_total.value_or(0), swap_free.value_or(0));
  return m;
}

}  // namespace tqv_core::diag
