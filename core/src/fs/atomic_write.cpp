#include "fs/atomic_write.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>
#include <system_error>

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
  mode_t mode = access == Access::Owner ? 0700 : 0755;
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

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;  // pids fit in 9 digits
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The writer's process id when `name` is one of the temporary names of
// `target`, else 0.
pid_t temp_owner(std::string_view name, const std::string& stem, const std::string& file) {
  if (name.starts_with(stem) && name.substr(stem.size()).starts_with(".tmp")) {
    auto digits = name.substr(stem.size() + 4);
    if (all_digits(digits)) return static_cast<pid_t>(std::stol(std::string(digits)));
  }
  if (name.starts_with(file) && name.substr(file.size()).starts_with(".new")) {
    auto rest = name.substr(file.size() + 4);
    auto dash = rest.find('-');
    if (dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1)))
      return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
  }
  return 0;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::expected<void, std::string> make_folders(const stdfs::path& dir, Access access) {
  return make_parents(dir, access);
}

void remove_stale_temps(const stdfs::path& target) {
  constexpr std::time_t kStaleSecs = 3600;
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  const std::string stem = target.stem().string();
  const std::string file = target.filename().string();
  const std::string own = temp_path_for(target).filename().string();
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::time_t now = ::time(nullptr);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name == file) continue;
    const pid_t pid = temp_owner(name, stem, file);
    if (pid <= 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Our own pid's file is a leftover too: this process writes one at a time.
    const bool ours = pid == ::getpid() && name == own;
    if (ours || process_gone(pid) || now - st.st_mtime > kStaleSecs) ::unlink(it->path().c_str());
  }
}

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
  remove_stale_temps(target);

  mode_t mode = access == Access::Owner ? 0600 : 0644;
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
