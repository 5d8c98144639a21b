// The hand-over before an installation: the host writes its reconnect list
// and ends its sessions with "updating", every window but "main" is asked
// to close, and the host leaves service. The update job runs it under its
// own limit; the page command prepare_update runs it alone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "async/clock.hpp"

namespace farlin_remote_lib {

inline constexpr std::chrono::milliseconds kHandOverReplyLimit{1500};

// `abandoned` (may be null): set by a caller that stopped waiting; then the
// windows stay and the host stays in its slot.
boost::asio::awaitable<void> prepare_for_update(App& app, tqv_core::async::Clock& clock,
                                                std::shared_ptr<std::atomic<bool>> abandoned = {});

}  // namespace farlin_remote_lib
