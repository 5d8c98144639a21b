// The command table the pages call through their window's bridge. For now
// only the status and the settings are answered; every other name is
// refused as unknown.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"

namespace farlin_remote_lib {

// A JSON result or an error word. `state` is null before the setup step
// installed it; a command that needs it is refused then.
std::expected<std::string, std::string> dispatch_command(AppState* state, std::string_view window_label,
                                                         std::string_view name, std::string_view args_json);

}  // namespace farlin_remote_lib
