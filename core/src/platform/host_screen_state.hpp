// Why the host's screen cannot be used normally; none means normal.
#pragma once

#include <string_view>

namespace tqv_core::platform {

enum class HostScreenState { Locked, Uac, DisplayOff };

// "locked", "uac", "display_off".
constexpr std::string_view host_state_word(HostScreenState s) {
  switch (s) {
    case HostScreenState::Locked: return "locked";
    case HostScreenState::Uac: return "uac";
    case HostScreenState::DisplayOff: return "display_off";
  }
  return "normal";
}

}  // namespace tqv_core::platform
