/*
 * Answers two read-only commands as JSON from the application state and refuses other names.
 */
#include "app/dispatch.hpp"

#include <fmt/format.h>

#include "app/ui_event.hpp"

namespace farlin_remote_lib {

std::expected<std::string, std::string> dispatch_command(AppState* state, std::string_view, std::string_view name,
                                                         std::string_view) {
  if (name == "get_status" || name == "get_config") {
    // Tested inside the branch, so an unknown name is refused as not found even while the state is
    // null.
    if (!state) return std::unexpected(fmt::format("command {} needs the key st, which is not ready", name));
    if (name == "get_status") return signal_status_json(state->status.copy());
    return config_view_json(config_view(*state));
  }
  return std::unexpected(fmt::format("command {} not found", name));
}

}  // namespace farlin_remote_lib
