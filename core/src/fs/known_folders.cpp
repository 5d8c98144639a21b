/*
 * Resolves the base folders from environment variables and passes a missing folder on as nullopt,
 * so a derived folder is absent when its base is. The program's own folders are joined beneath the
 * config and data folders. The download folder is read from user-dirs.dirs, with a default under
 * home. The environment is read again on each call; nothing is cached.
 */
#include "fs/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tqv_core::fs {
namespace {

namespace stdfs = std::filesystem;

Folder absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  stdfs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Folder xdg_or_home(const char* name, const char* below_home) {
  if (auto v = absolute_env(name)) return v;
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}

Folder joined(Folder base, std::string_view name) {
  if (!base) return std::nullopt;
  return *base / name;
}

}  // namespace

Folder home_dir() { return absolute_env("HOME"); }
Folder config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
Folder data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
Folder cache_home() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }
Folder runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

Folder roaming_app_data() { return config_home(); }
Folder app_data_dir() { return joined(roaming_app_data(), kAppIdentifier); }
Folder local_app_data() { return data_home(); }
Folder product_dir() { return joined(local_app_data(), kProductFolder); }

Folder parse_user_dir_value(std::string_view v, const stdfs::path& home) {
  // The size check stops a lone quote from serving as both ends.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      text.push_back(v[++i]);
    } else if (v[i] == '"') {
      // An unescaped quote inside the outer pair makes the value malformed.
      return std::nullopt;
    } else {
      text.push_back(v[i]);
    }
  }
  constexpr std::string_view kHome = "$HOME";
  // The next character must be a slash or the end, so "$HOMEX/a" isn't taken for home and ends as
  // none.
  if (text.starts_with(kHome) && (text.size() == kHome.size() || text[kHome.size()] == '/')) {
    // Leading slashes must go, because home / "/x" would discard home. With home /home/u,
    // "$HOME/Files" leaves "Files" and gives /home/u/Files.
    std::string rest = text.substr(kHome.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
  }
  if (!text.empty() && text.front() == '/') return stdfs::path(text);
  return std::nullopt;
}

Folder downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto config = config_home()) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    Folder found;
    // A missing file simply yields no lines, and the default below applies.
    while (std::getline(in, line)) {
      std::string_view l(line);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (!l.starts_with(kKey)) continue;
      l.remove_prefix(kKey.size());
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
      // As xdg-user-dirs reads it: the last well-formed assignment counts.
      if (auto dir = parse_user_dir_value(l, *home)) found = std::move(dir);
    }
    if (found) return found;
  }
  return *home / "Downloads";
}

}  // namespace tqv_core::fs
