// Host events to the application: each one updates the state, may open an
// accept window, and goes to every page as "host-event".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "app/ui_event.hpp"

namespace farlin_remote_lib {

// One event at a time, in the host's order, until the host drops its sender.
boost::asio::awaitable<void> forward_core_events(App& app, tqv_core::async::QueueReceiver<tqv_core::host::HostEvent> rx);

void host_event_bridge(App& app, UiEvent event);

}  // namespace farlin_remote_lib
