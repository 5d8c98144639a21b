// Which window may call which command. Viewer pages show text that peers
// chose, so no window gets more than its own pages use: the main window the
// settings, status and system commands; an accept window the answers to its
// request; a viewer window its identity, trust, key-exchange and clipboard
// commands. Any other label gets nothing. Widen a window only by a command
// that one of its pages calls.
#pragma once

#include <string_view>

namespace farlin_remote_lib::commands {

enum class WindowKind { Main, Accept, Viewer, Other };

// "main"; "accept-" or "viewer-" followed by anything; else Other.
WindowKind window_kind(std::string_view label);

bool command_allowed(std::string_view label, std::string_view command);

}  // namespace farlin_remote_lib::commands
