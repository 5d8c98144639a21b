#include "session/task/display_holders.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tqv_core::session {

namespace {

// One lock over the count and the platform call, so that one session's
// restore cannot land after another's change that the count already saw.
std::mutex g_mutex;
std::map<std::pair<const platform::Platform*, std::uint32_t>, unsigned> g_holders;

}  // namespace

platform::Status set_held_display_mode(platform::Platform& platform, std::uint32_t display, std::uint32_t width,
                                       std::uint32_t height, bool holding) {
  std::lock_guard lock(g_mutex);
  auto done = platform.set_display_mode(display, width, height);
  if (done && !holding) ++g_holders[{&platform, display}];
  return done;
}

bool release_display_mode(platform::Platform& platform, std::uint32_t display, bool holding) {
  std::lock_guard lock(g_mutex);
  auto it = g_holders.find({&platform, display});
  if (holding && it != g_holders.end()) {
    if (--it->second > 0) return false;
    g_holders.erase(it);
  } else if (it != g_holders.end()) {
    return false;  // another session's mode stays
  }
  platform.restore_display_mode(display);
  return true;
}

unsigned display_mode_holders(const platform::Platform& platform, std::uint32_t display) {
  std::lock_guard lock(g_mutex);
  auto it = g_holders.find({&platform, display});
  return it == g_holders.end() ? 0 : it->second;
}

}  // namespace tqv_core::session
