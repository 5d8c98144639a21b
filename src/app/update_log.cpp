/*
 * Sends one message to the program log and then, stamped with time and version, to a file opened
 * and closed anew on each call.
 */
#include "app/update_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/shell_text.hpp"
#include "fs/fd_util.hpp"
#include "identity/identity_file.hpp"
#include "log/log.hpp"
#include "logfile/line_format.hpp"

namespace farlin_remote_lib {

void log_update(const std::filesystem::path& data_dir, std::string_view message) {
  TQV_INFO("app", "aktualizacja: {}", message);
  std::filesystem::path dir = identity::identity_path(data_dir).parent_path() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Floored to whole seconds because %S would otherwise print the clock's fraction as well.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%SZ} v{} ", now, shell::kAppVersion);
  tqv_core::logfile::append_escaped(line, message);
  line.push_back('\n');
  // O_APPEND puts each write at the current end, also when another descriptor is writing; 0600
  // applies only when the file is created.
  int fd = ::open((dir / "update.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)tqv_core::fs::detail::write_all(fd, line);
  ::close(fd);
}

}  // namespace farlin_remote_lib
