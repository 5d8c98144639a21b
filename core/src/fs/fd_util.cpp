/*
 * Wraps the descriptor, write and folder calls that the file writers share, turning failed writes
 * into system error text while folder upkeep stays best effort.
 */
#include "fs/fd_util.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqv_core::fs::detail {

std::string os_error(int err) { return std::system_category().message(err); }

int Fd::reset() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  // Cleared even if close failed, so the destructor never closes a number that may already belong
  // to another file.
  fd_ = -1;
  return rc;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current folder.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void narrow_owned_dir(const std::filesystem::path& dir) {
  const char* p = dir.empty() ? "." : dir.c_str();
  struct stat st {};
  if (::stat(p, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(p, st.st_mode & 0700);
  }
}

}  // namespace tqv_core::fs::detail
