#include "fs/atomic_write.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fd_util.hpp"

namespace tqv_core::fs {
namespace {

namespace stdfs = std::filesystem;
using detail::Fd;
using detail::os_error;

// Creates every missing folder of the chain. Folders made for owner-only
// files get 0700, and an existing direct parent that we own is narrowed too:
// a secret in a world-readable folder still shows its name and age.
std::expected<void, std::string> make_parents(const stdfs::path& dir, Access access) {
  if (dir.empty()) return {};
  mode_t mode = access == Access::Owner ? 0700 : 0777;
  stdfs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    // mkdir of an existing ancestor may fail with EACCES or EROFS as well.
    if (::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(os_error(ENOTDIR));
    }
    return std::unexpected(os_error(err));
  }
  if (access == Access::Owner) detail::narrow_owned_dir(dir);
  return {};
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

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto wrote = detail::write_all(fd.get(), bytes); !wrote) return fail(wrote.error());
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  if (fd.reset() != 0) return fail(os_error(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  detail::sync_dir(target.parent_path());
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
