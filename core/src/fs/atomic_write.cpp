#include "fs/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqv_core::fs {
namespace {

namespace stdfs = std::filesystem;

std::string os_error(int err) { return std::system_category().message(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close itself.
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Creates every missing folder of the chain. Folders made for owner-only
// files get 0700; an existing direct parent that we own is tightened too,
// since a secret in a world-readable folder still leaks its name and age.
std::expected<void, std::string> make_parents(const stdfs::path& dir, Access access) {
  if (dir.empty()) return {};
  mode_t mode = access == Access::Owner ? 0700 : 0777;
  stdfs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0) {
      int err = errno;
      if (err == EEXIST) {
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(os_error(err == EEXIST ? ENOTDIR : err));
      }
      // A missing permission on an ancestor that exists is fine: mkdir of
      // "/" or "/home" fails with EACCES/EROFS although they are there.
      struct stat st {};
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(os_error(err));
    }
  }
  if (access == Access::Owner) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      ::chmod(dir.c_str(), st.st_mode & 0700);
    }
  }
  return {};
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

// Makes the rename itself durable; a failure here does not undo the write.
void sync_dir(const stdfs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

stdfs::path temp_path_for(const stdfs::path& target) {
  std::string ext = "tmp" + std::to_string(::getpid());
  stdfs::path temp = target;
  temp.replace_extension(ext);
  // "x.tmp<pid>" would be its own temporary file: add the extension instead.
  if (temp == target) temp += "." + ext;
  return temp;
}

std::expected<void, std::string> write_atomic(const stdfs::path& target, std::string_view bytes,
                                              Access access) {
  if (auto made = make_parents(target.parent_path(), access); !made) return made;

  stdfs::path temp = temp_path_for(target);
  ::unlink(temp.c_str());  // a leftover of an earlier run with our pid

  mode_t mode = access == Access::Owner ? 0600 : 0666;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(os_error(errno));

  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };

  if (auto wrote = write_all(fd.get(), bytes); !wrote) {
    fd.reset();
    ::unlink(temp.c_str());
    return wrote;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.reset() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  sync_dir(target.parent_path());
  return {};
}

std::expected<void, std::string> write_json_atomic(const stdfs::path& target,
                                                   const nlohmann::json& value, Access access) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return write_atomic(target, text, access);
}

}  // namespace tqv_core::fs
