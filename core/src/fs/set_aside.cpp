/*
 * Renames a file to a timestamped sibling name, counting up a suffix until a free name is found,
 * and syncs the folder afterwards.
 */
#include "fs/set_aside.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <stdio.h>

#include "fs/fd_util.hpp"

namespace tqv_core::fs {

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::int64_t unix_secs) {
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside = path;
    aside += ".bad-" + std::to_string(unix_secs) + (n ? "-" + std::to_string(n) : "");
    // RENAME_NOREPLACE makes the check and the rename one step, so a file that appears in between
    // isn't overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      detail::sync_dir(path.parent_path());
      return aside;
    }
    // Only a taken name is worth another try.
    if (errno != EEXIST) return std::unexpected(detail::os_error(errno));
  }
  return std::unexpected(detail::os_error(EEXIST));
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return set_aside(path, secs);
}

}  // namespace tqv_core::fs
