/*
 * Finds the user's cache folder and builds a chain of private folders below a base. Each level is
 * made first and checked after, so a folder that already existed must pass the same tests as a new
 * one. The first failure ends the walk, and levels made before it stay.
 */
#include "clip/private_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqv_core::clip {

namespace {

std::string os_error(const std::filesystem::path& p, int err) {
  return p.string() + ": " + std::strerror(err);
}

std::string not_ours(const std::filesystem::path& p) { return p.string() + ": not a private folder of this user"; }

}  // namespace

std::filesystem::path user_cache_root() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') {
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return std::filesystem::path(home ? home : "/") / ".cache";
}

std::expected<std::filesystem::path, std::string> ensure_private_dirs(const std::filesystem::path& base,
                                                                      std::initializer_list<std::string_view> levels) {
  // The base may be a link (users move their cache elsewhere), but what it
  // names must be our folder.
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(base, errno));
    std::error_code ec;
    std::filesystem::create_directories(base.parent_path(), ec);
    // EEXIST may mean another process made it since the stat above, so the second stat decides.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(base, errno));
    if (::stat(base.c_str(), &st) != 0) return std::unexpected(os_error(base, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::unexpected(not_ours(base));

  std::filesystem::path dir = base;
  for (const std::string_view level : levels) {
    dir /= std::filesystem::path(level);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(dir, errno));
    // Unlike the stat on the base, lstat does not follow a link, so a link under this name fails
    // S_ISDIR.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::unexpected(not_ours(dir));
    // mkdir leaves the mode of an existing folder alone: one found as 0755 gives 0755 & 077 = 055
    // and is set to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(dir, errno));
  }
  return dir;
}

}  // namespace tqv_core::clip
