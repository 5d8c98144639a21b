#include "wallpaper/wallpaper_hider.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "log/log.hpp"
#include "startup/core_init.hpp"
#include "state/saved_wallpaper.hpp"

namespace tqv_core::wallpaper {
namespace {

// Two sessions hiding and restoring at once must not interleave, or the
// saved record could be taken from an already hidden desktop.
std::mutex g_mutex;

// "Exists" means its metadata can be read, as the file's presence is the
// hidden state itself.
bool record_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return out.str();
}

std::expected<state::Saved, std::string> read_saved(const std::filesystem::path& path) {
  return read_saved_wallpaper(path);
}

Status apply_plain(WallpaperBackend& backend) {
  (void)backend.set_background_color(kHiddenColor);
  auto set = backend.set_wallpaper("");
  if (!set) return set;
  TQV_INFO("tqv_core::wallpaper::imp", "tapeta ukryta");
  return {};
}

// A saved wallpaper that no longer exists can never come back: its record
// would only keep every later session from saving what is there now.
bool drop_if_gone(WallpaperBackend& backend, const std::filesystem::path& path, const state::Saved& saved) {
  if (!backend.gone(saved.wallpaper)) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  TQV_WARN("tqv_core::wallpaper", "tapeta: {} nie istnieje - zapis porzucony", saved.wallpaper);
  return true;
}

void restore_locked(WallpaperBackend& current, const std::filesystem::path& path) {
  if (!record_exists(path)) return;
  auto saved = read_saved(path);
  // A record is put back by the backend that saved it: another one would
  // refuse its wallpaper after taking its colour (GNOME's settings given a
  // root window's black) and keep it forever.
  std::shared_ptr<WallpaperBackend> other;
  if (saved && !current.owns(saved->wallpaper)) {
    other = current.backend_for(saved->wallpaper);
    if (!other) {
      TQV_WARN("tqv_core::wallpaper",
               "tapeta: przywracanie: nieobsługiwana tapeta: {} (sprobuje przy nastepnym starcie)", saved->wallpaper);
      return;
    }
  }
  WallpaperBackend& backend = other ? *other : current;
  if (saved && backend.gone(saved->wallpaper)) {
    (void)backend.set_background_color(saved->color);
    drop_if_gone(backend, path, *saved);
    return;
  }
  auto applied = apply_saved_wallpaper(backend, path);
  if (applied) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    TQV_INFO("tqv_core::wallpaper", "tapeta przywrocona");
  } else {
    TQV_WARN("tqv_core::wallpaper", "tapeta: przywracanie: {} (sprobuje przy nastepnym starcie)", applied.error());
  }
}

}  // namespace

std::expected<state::Saved, std::string> read_saved_wallpaper(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  return state::Saved::from_str(*text);
}

Status hide_and_save_wallpaper(WallpaperBackend& backend, const std::filesystem::path& path) {
  if (auto unseen = backend.hiding_unseen()) return std::unexpected(*unseen);
  auto current = backend.wallpaper();
  if (!current) return std::unexpected(current.error());
  state::Saved saved{*current, backend.background_color()};
  auto written = fs::write_atomic(path, saved.to_json());
  if (!written) return written;
  return apply_plain(backend);
}

Status apply_saved_wallpaper(WallpaperBackend& backend, const std::filesystem::path& path) {
  auto saved = read_saved(path);
  if (!saved) return std::unexpected(saved.error());
  (void)backend.set_background_color(saved->color);
  return backend.set_wallpaper(saved->wallpaper);
}

void restore_wallpaper(WallpaperBackend& backend, const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  restore_locked(backend, path);
}

WallpaperHider::WallpaperHider(std::shared_ptr<WallpaperBackend> backend, StatePath state_path)
    : backend_(std::move(backend)), state_path_(std::move(state_path)) {
  if (!state_path_) state_path_ = [] { return startup::wallpaper_state_path(); };
}

Status WallpaperHider::hide() {
  auto path = state_path_();
  if (!path) return std::unexpected(std::string("brak katalogu stanu"));
  std::lock_guard lock(g_mutex);
  if (record_exists(*path)) {
    // Already hidden: the record from before the first hiding stays and
    // nothing is touched (a wallpaper someone put back since is their
    // choice). An unreadable record is never overwritten, as the original
    // could then never come back.
    auto saved = read_saved(*path);
    if (!saved) return std::unexpected(saved.error());
    if (backend_->owns(saved->wallpaper)) {
      if (!drop_if_gone(*backend_, *path, *saved)) return {};
    } else {
      // Left by a desktop of another kind: this desktop's wallpaper was never
      // hidden. That one goes back first, as its record must not be lost.
      restore_locked(*backend_, *path);
      if (record_exists(*path))
        return std::unexpected(fmt::format("tapeta innego pulpitu ({}) czeka na przywrócenie", saved->wallpaper));
    }
  }
  auto hidden = hide_and_save_wallpaper(*backend_, *path);
  if (!hidden) restore_locked(*backend_, *path);
  return hidden;
}

void WallpaperHider::restore() {
  if (auto path = state_path_()) restore_wallpaper(*backend_, *path);
}

void WallpaperHider::restore_from(const std::filesystem::path& path) { restore_wallpaper(*backend_, path); }

}  // namespace tqv_core::wallpaper
