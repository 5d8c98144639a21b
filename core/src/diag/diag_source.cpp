/*
 * Gives the report readers their view of a machine: files and folders resolved below a root, and
 * callbacks for the things that are not files. DiagSource::system fills the callbacks with real
 * system calls, while read and list work on any source and use only its root. Failures come back
 * as an empty optional, an empty string or a shorter list.
 */
#include "diag/diag_source.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "diag/run_hidden.hpp"

namespace tqv_core::diag {
namespace {

// /proc and /sys files are small; a runaway file is not read to its end.
constexpr std::size_t kMaxFileBytes = 4u << 20;

}  // namespace

std::string tool_path(Tool tool) {
  // Merged-/usr systems have both; older layouts keep these in /bin.
  static const char* const lsblk[] = {"/usr/bin/lsblk", "/bin/lsblk"};
  static const char* const journalctl[] = {"/usr/bin/journalctl", "/bin/journalctl"};
  const auto& places = tool == Tool::Lsblk ? lsblk : journalctl;
  for (const char* p : places) {
    if (::access(p, X_OK) == 0) return p;
  }
  // With no executable found, the first place is still returned, so the failure shows up when the
  // tool is run.
  return places[0];
}

DiagSource DiagSource::system(std::filesystem::path root) {
  DiagSource s;
  s.root = std::move(root);
  s.run_tool = [](Tool tool, const std::vector<std::string>& args) { return run_hidden(tool_path(tool), args); };
  // The callback keeps its own copy of the root, so changing s.root afterwards does not redirect
  // it.
  s.space = [root = s.root](const std::string& mount) -> std::optional<Space> {
    struct statvfs st {};
    // Joining an absolute path would discard the root, so the leading slash is removed first: root
    // "/fixture" and mount "/home" give "/fixture/home".
    const auto p = root / std::filesystem::path(mount).relative_path();
    if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
    const auto unit = static_cast<std::uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    std::uint64_t total = 0, free = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_blocks), unit, &total)) total = UINT64_MAX;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bfree), unit, &free)) free = UINT64_MAX;
    return Space{total, free};
  };
  s.machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.now_s = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  };
  return s;
}

std::optional<std::string> DiagSource::read(std::string_view relative) const {
  std::ifstream in(root / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  // The last, partly filled buffer makes in.read fail, and gcount is what keeps those bytes from
  // being lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // An oversized file is returned cut off, not refused, and may exceed the limit by up to one
    // buffer.
    if (text.size() > kMaxFileBytes) break;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<std::string> DiagSource::list(std::string_view relative) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root / relative, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes choices such as the first battery repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tqv_core::diag
