/*
 * Ends a failed update and words the log line of a finished one.
 */
#include "updater/outcome.hpp"

#include <fmt/format.h>

#include "updater/cells.hpp"
#include "updater/update_log.hpp"

namespace farlin_remote_lib::updater {

std::string fail_update(AppHandle& app, std::string_view version, std::string_view message,
                        std::atomic<bool>* host_back) {
  log_update(app, message);
  app.emit_all(kStateEvent, UpdateState::failed(std::string(version)).serialize());
  set_update_status(app, UpdateStatus::check_failed());
  // exchange sets the flag and reads its old value in one step, so at most one of the calls
  // sharing a flag starts the host.
  if (!host_back || !host_back->exchange(true)) app.start_host();
  return std::string(message);
}

std::string log_installed(std::string_view version) { return fmt::format("zainstalowano {}, restart", version); }

}  // namespace farlin_remote_lib::updater
