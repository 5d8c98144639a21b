/*
 * Combines a per-session decision, whose memory is the caller's WallpaperState, with a
 * process-wide count of holders under one mutex. The decision merely returns a wish; hiding and
 * restoring happen in the hold and release calls, so each successful hold needs one release.
 */
#include "session/wallpaper_hiding.hpp"

#include <mutex>

namespace tqv_core::session {

namespace {

using records::QualityMode;

std::mutex& holders_mutex() {
  static std::mutex m;
  return m;
}
std::size_t holders = 0;  // under holders_mutex()

// An unset start never counts as held; the limit is inclusive, so exactly 5 s is enough for 5 s.
bool held_for(const std::optional<std::chrono::steady_clock::time_point>& since,
              std::chrono::steady_clock::time_point now, std::chrono::seconds d) {
  return since && now >= *since && now - *since >= d;
}

}  // namespace

bool auto_wallpaper_decision(WallpaperState& st, std::chrono::steady_clock::time_point now, double bitrate,
                             QualityMode mode) {
  using namespace std::chrono_literals;
  if (st.request) {
    st.decided = *st.request;
    return st.decided;
  }
  // Each timer marks the start of an unbroken run: one reading of 3 Mbit/s or more clears
  // low_since. Between 3 and 6 Mbit/s both are clear, so auto mode keeps its last decision.
  if (bitrate < 3'000'000) {
    if (!st.low_since) st.low_since = now;
  } else {
    st.low_since.reset();
  }
  if (bitrate > 6'000'000) {
    if (!st.high_since) st.high_since = now;
  } else {
    st.high_since.reset();
  }
  switch (mode) {
    case QualityMode::Speed:
      st.decided = true;
      return true;
    case QualityMode::Best:
    case QualityMode::Balanced:
      st.decided = false;
      return false;
    case QualityMode::Auto: break;
  }
  if (held_for(st.low_since, now, 5s)) {
    st.decided = true;
    return true;
  }
  if (!st.decided) return false;
  if (held_for(st.high_since, now, 30s)) {
    st.decided = false;
    return false;
  }
  return true;
}

std::expected<void, std::string> hold_wallpaper_hidden(platform::Platform& platform) {
  // Held across the platform call, so two sessions never hide or restore at once.
  std::lock_guard lock(holders_mutex());
  if (holders > 0) {
    ++holders;
    return {};
  }
  auto hidden = platform.hide_wallpaper();
  // The count stays 0 on failure, so the next caller tries to hide again.
  if (!hidden) return std::unexpected(hidden.error());
  holders = 1;
  return {};
}

void release_wallpaper_hidden(platform::Platform& platform) {
  std::lock_guard lock(holders_mutex());
  if (holders == 0) return;
  if (--holders == 0) platform.restore_wallpaper();
}

std::size_t wallpaper_holders() {
  std::lock_guard lock(holders_mutex());
  return holders;
}

}  // namespace tqv_core::session
