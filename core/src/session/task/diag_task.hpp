// The viewer's diagnostics request: one collection at a time per session,
// run on the blocking pool, answered with one diag_report on the control
// channel (data null when the collection failed).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "session/task/control_channel.hpp"
#include "session/task/session_shared.hpp"

namespace tqv_core::session {

// Runs Platform::diagnostics on the pool and sends the report, unless the
// viewer lost the diagnostics permission meanwhile. Clears diag_busy on
// every path. Without a channel (null) nothing is sent.
boost::asio::awaitable<void> diag_task(SessionSharedPtr shared, ControlChannelPtr control,
                                       boost::asio::thread_pool& blocking);

// The inbox arm: false (and nothing started) while a collection runs;
// otherwise diag_task is started on the executor and not awaited.
bool start_diag(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking, SessionSharedPtr shared,
                ControlChannelPtr control);

}  // namespace tqv_core::session
