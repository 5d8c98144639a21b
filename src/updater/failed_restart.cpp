/*
 * Stores, reads and clears a recorded version string, all three through the path from
 * failed_restart_path. A write that fails is only logged, and a file that is missing or blank
 * reads as no record, so callers get no file error.
 */
#include "updater/failed_restart.hpp"

#include <fstream>
#include <sstream>

#include "fs/atomic_write.hpp"
#include "log/log.hpp"
#include "updater/installer.hpp"
#include "updater/update_log.hpp"

namespace farlin_remote_lib::updater {

std::filesystem::path failed_restart_path(const std::filesystem::path& data_dir) {
  return update_log_dir(data_dir) / kFailedRestartName;
}

void record_failed_restart(const std::filesystem::path& data_dir, std::string_view version) {
  if (auto ok = tqv_core::fs::write_atomic(failed_restart_path(data_dir), version, tqv_core::fs::Access::Owner); !ok)
    TQV_WARN(kLogTarget, "aktualizacja: zapis {}: {}", failed_restart_path(data_dir).string(), ok.error());
}

std::optional<std::string> failed_restart_version(const std::filesystem::path& data_dir) {
  std::ifstream in(failed_restart_path(data_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Spaces and line ends are cut from the end only: "1.4.2 \n" gives 1.4.2, and a file of nothing
  // else gives none.
  std::string v = text.str();
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  if (v.empty()) return std::nullopt;
  return v;
}

void started(const std::filesystem::path& data_dir, std::optional<std::filesystem::path> exe) {
  std::error_code ec;
  // The error_code form does not throw, and a missing record is no error.
  std::filesystem::remove(failed_restart_path(data_dir), ec);
  if (!exe) {
    if (auto image = program_image()) exe = image->exe;
  }
  if (exe) forget_previous_program(*exe);
}

}  // namespace farlin_remote_lib::updater
