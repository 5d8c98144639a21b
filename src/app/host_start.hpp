// Starting the host service with the current settings. Every call builds a
// new service and shuts the one before down; nothing is patched into a
// running host.
#pragma once

#include <chrono>

#include "app/app.hpp"

namespace farlin_remote_lib {

// Returns at once: the address probe can take up to 18 s, so the start runs
// on the runtime's blocking pool. A start that finishes after a later one
// shuts its own host down, so older settings never win.
void start_host(App& app);

// The start itself, on the calling thread; `order` from app.next_start.
void start_host_now(App& app, std::uint64_t order);

// Asks the installed host to shut down and waits, at most `limit`, for its
// event channel to close.
bool stop_host(App& app, std::chrono::milliseconds limit);

}  // namespace farlin_remote_lib
