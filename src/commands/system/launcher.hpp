// Starts desktop helpers (xdg-open) without waiting for them: posix_spawn
// with an argument vector (no shell, no search path), a session of its own,
// standard streams on /dev/null, the user's environment (the helper needs
// the display and the session bus). The child is reaped on a thread of its
// own and never killed: xdg-open may wait for the browser it starts.
#pragma once

#include "commands/services.hpp"

namespace farlin_remote_lib::commands {

class DetachedLauncher final : public Launcher {
 public:
  std::expected<void, std::string> launch(const std::vector<std::string>& argv) override;
};

}  // namespace farlin_remote_lib::commands
