#include "updater/update_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "identity/identity_file.hpp"
#include "log/log.hpp"
#include "logfile/line_format.hpp"

namespace farlin_remote_lib::updater {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Truncation toward zero would turn -0.5 s into 0 as well, which is the
  // answer wanted for any time before 1970.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::filesystem::path update_log_dir(const std::filesystem::path& data_dir) {
  return identity::identity_path(data_dir).parent_path() / "logs";
}

std::string update_log_line(std::uint64_t seconds, std::string_view version, std::string_view text) {
  std::string line = std::to_string(seconds);
  line += " v";
  line += version;
  line += ' ';
  tqv_core::logfile::append_escaped(line, text);
  line += '\n';
  return line;
}

void log_update(AppHandle& app, std::string_view text) {
  TQV_INFO(kLogTarget, "aktualizacja: {}", text);
  auto dir = update_log_dir(app.data_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = dir / kUpdateLogName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  auto line = update_log_line(unix_seconds(app.wall_now()), app.version(), text);
  // One write per line: with O_APPEND, lines of overlapping calls never mix.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace farlin_remote_lib::updater
