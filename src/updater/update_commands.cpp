/*
 * Each command creates the awaitable of its work first and then awaits it, so the command ends
 * when that work does.
 */
#include "updater/update_commands.hpp"

#include "updater/cycle.hpp"

namespace farlin_remote_lib::updater {

boost::asio::awaitable<void> update_check_now(const App& app, JobFn job) {
  auto cycle = run_update_cycle(app, std::move(job));
  co_await std::move(cycle);
}

boost::asio::awaitable<void> prepare_update(AppHandle& app) {
  auto handing = app.prepare_for_update(nullptr);
  co_await std::move(handing);
}

}  // namespace farlin_remote_lib::updater
