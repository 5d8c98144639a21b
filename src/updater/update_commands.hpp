// What the pages' update and About commands run; the command table's rows
// call exactly these and answer with their results.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "updater/about.hpp"
#include "updater/app_handle.hpp"
#include "updater/cycle.hpp"
#include "updater/release_notes.hpp"

namespace farlin_remote_lib::updater {

// One update cycle now; returns at once when one runs already. Answered
// null; never answered when the cycle restarts the program.
boost::asio::awaitable<void> update_check_now(const App& app, JobFn job = {});
// The hand-over alone: no job, no limit, no watchdog, no installation.
boost::asio::awaitable<void> prepare_update(AppHandle& app);

}  // namespace farlin_remote_lib::updater
