/*
 * Mounts a file system over a folder and keeps the outcome in the object instead of throwing:
 * mounted_ decides whether unmount() has work to do, error_ holds the text of a failed mount call.
 * The factories return the object by value, and its destructor unmounts.
 */
#include "support/scoped_mount.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tqv_test {

ScopedMount ScopedMount::tmpfs(const std::filesystem::path& dir, std::size_t bytes) {
  ScopedMount m;
  m.dir_ = dir;
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.error_ = std::strerror(errno);
  }
  return m;
}

ScopedMount ScopedMount::read_only(const std::filesystem::path& dir) {
  ScopedMount m;
  m.dir_ = dir;
  m.bind_ = true;
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.error_ = std::strerror(errno);
    return m;
  }
  m.mounted_ = true;
  // Linux ignores MS_RDONLY while making a bind, so read-only takes a second step. If that fails,
  // the writable bind is taken off and ok() is false.
  if (!m.remount(true)) m.unmount();
  return m;
}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : dir_(std::move(other.dir_)), mounted_(other.mounted_), bind_(other.bind_), error_(std::move(other.error_)) {
  // Otherwise the moved-from object's destructor would unmount the folder under its new owner.
  other.mounted_ = false;
}

ScopedMount::~ScopedMount() { unmount(); }

bool ScopedMount::remount(bool read_only) {
  // With MS_BIND the remount changes this mount point's flags alone, not those of the underlying
  // file system.
  unsigned long flags = MS_REMOUNT | (bind_ ? MS_BIND : 0) | (read_only ? MS_RDONLY : 0);
  if (::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0) return true;
  error_ = std::strerror(errno);
  return false;
}

void ScopedMount::unmount() {
  if (!mounted_) return;
  // A file still open in the test would keep a plain unmount busy.
  if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  mounted_ = false;
}

void fill_up(const std::filesystem::path& dir) {
  const auto path = dir / "filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(4096, 'x');
  // A short write counts as progress; an error such as ENOSPC ends the loop.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last pages: a write smaller than a block may still fit.
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

}  // namespace tqv_test
