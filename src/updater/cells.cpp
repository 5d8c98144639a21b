/*
 * Keeps the update status and the viewers' notice in two globals, each behind its own mutex.
 * Readers get copies, and no function holds both locks at once.
 */
#include "updater/cells.hpp"

#include <mutex>

namespace farlin_remote_lib::updater {

namespace {

std::mutex g_status_mutex;
UpdateStatus g_status = UpdateStatus::unknown();

std::mutex g_notice_mutex;
std::optional<std::string> g_notice;

}  // namespace

void set_update_status(AppHandle& app, UpdateStatus status) {
  UpdateStatus copy = status;
  {
    std::lock_guard lock(g_status_mutex);
    g_status = std::move(copy);
  }
  // Sent after the lock is released, so a receiver may call get_update_status from within the
  // event.
  app.emit_all(kStatusEvent, status.serialize());
}

UpdateStatus get_update_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

void store_update_notice(std::string text) {
  std::lock_guard lock(g_notice_mutex);
  g_notice = std::move(text);
}

std::string fill_notice(std::string_view text, std::string_view seconds) {
  std::string out;
  out.reserve(text.size());
  // Scans the template, not the output, so a "{s}" inside seconds is not expanded again. "Za {s}
  // s" with "30" gives "Za 30 s".
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 3) == "{s}") {
      out += seconds;
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::optional<std::string> update_notice_for(std::string_view seconds) {
  std::lock_guard lock(g_notice_mutex);
  if (!g_notice) return std::nullopt;
  return fill_notice(*g_notice, seconds);
}

void send_update_notice(AppHandle& app, std::string_view seconds) {
  std::lock_guard lock(g_notice_mutex);
  // The mutex is not recursive: send_to_all_sessions must not call back into the notice functions
  // on this thread.
  if (g_notice) app.send_to_all_sessions(fill_notice(*g_notice, seconds));
}

void reset_cells_for_tests() {
  {
    std::lock_guard lock(g_status_mutex);
    g_status = UpdateStatus::unknown();
  }
  std::lock_guard lock(g_notice_mutex);
  g_notice.reset();
}

}  // namespace farlin_remote_lib::updater
