// The viewer's mouse and keyboard on their way to the host: the own-window
// guard decides per event, a session whose input is almost all withheld is
// reported once, withheld input is told to the viewer at most every 3 s per
// reason, and what goes through is injected on the active display.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "async/queue.hpp"
#include "platform/input_event.hpp"
#include "session/session_msg.hpp"
#include "session/task/session_shared.hpp"

namespace tqv_core::session {

inline constexpr auto kGuardWindow = std::chrono::seconds(5);
inline constexpr auto kNoticeInterval = std::chrono::seconds(3);

// The event as log lines show it. A key is written without its code or
// modifiers, so that no keystroke reaches the log.
std::string input_event_debug(const platform::InputEvent& event);

// Does nothing once the session has ended (`ended` is set).
void apply_viewer_input(SessionShared& s, const async::QueueSender<SessionMsg>& inbox, std::uint32_t display,
                        const platform::InputEvent& event);

// Releases every key and button the viewer's input holds down on the host
// (input withdrawn, or the session ends). At the end, call it after setting
// `ended`: no event of the session is injected after it then.
void release_held_input(SessionShared& s);

// True when `key` had no line within `interval`; then notes now for it.
bool throttle_pass(SessionShared& s, std::string_view key, std::chrono::steady_clock::duration interval);

}  // namespace tqv_core::session
