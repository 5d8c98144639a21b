/*
 * Creates a file through a flushed temporary sibling that is then hard-linked to the target name,
 * because link refuses an existing name where rename would replace it. An existing target is
 * reported as an outcome, not as an error. Where hard links are not supported, the code falls back
 * to writing the target in place with exclusive creation.
 */
#include "fs/create_once.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fd_util.hpp"

namespace tqv_core::fs {

namespace stdfs = std::filesystem;

std::expected<CreateOutcome, std::string> create_file_once(const stdfs::path& target, std::string_view bytes,
                                                           Access access) {
  using detail::os_error;
  static std::atomic<unsigned> counter{0};
  stdfs::path temp = target;
  // One name per call: threads of one process may race for the same target.
  temp += ".new" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  mode_t mode = access == Access::Owner ? 0600 : 0644;
  if (access == Access::Owner) detail::narrow_owned_dir(target.parent_path());
  // Fresh ".new" files of this process's other threads survive this: their pid is alive, and only
  // the ".tmp" name counts as our own leftover.
  remove_stale_temps(target);  // of creators killed mid-write

  ::unlink(temp.c_str());
  detail::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  auto drop = [&](int err) -> std::expected<CreateOutcome, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  if (auto wrote = detail::write_all(fd.get(), bytes); !wrote) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(wrote.error());
  }
  if (::fsync(fd.get()) != 0) return drop(errno);
  // reset forgets the descriptor even when close fails, so the second reset inside drop does
  // nothing.
  if (fd.reset() != 0) return drop(errno);

  if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
    detail::sync_dir(target.parent_path());
    return CreateOutcome::Created;
  }
  // Saved first, since unlink may overwrite errno.
  int err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return CreateOutcome::AlreadyExists;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return std::unexpected(os_error(err));

  // A file system without hard links: exclusive creation in place still
  // keeps a second creator out; only a crash mid-write can leave a stub.
  detail::Fd direct(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (direct.get() < 0) {
    if (errno == EEXIST) return CreateOutcome::AlreadyExists;
    return std::unexpected(os_error(errno));
  }
  auto wrote = detail::write_all(direct.get(), bytes);
  // Removing the target on failure is right only because O_EXCL proved that this call created it.
  if (!wrote || ::fsync(direct.get()) != 0) {
    std::string text = wrote ? os_error(errno) : wrote.error();
    direct.reset();
    ::unlink(target.c_str());
    return std::unexpected(text);
  }
  if (direct.reset() != 0) {
    int e = errno;
    ::unlink(target.c_str());
    return std::unexpected(os_error(e));
  }
  detail::sync_dir(target.parent_path());
  return CreateOutcome::Created;
}

}  // namespace tqv_core::fs
