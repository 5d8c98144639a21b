// The update and About commands: each row calls the updater's own
// function and answers with its result.
#include <exception>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "updater/cells.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_log.hpp"

namespace farlin_remote_lib::commands {

Outcome update_status_cmd() { return Answer::json(updater::get_update_status().serialize()); }

Outcome set_update_notice_cmd(std::string text) {
  updater::store_update_notice(std::move(text));
  return Answer::null();
}

boost::asio::awaitable<Outcome> update_check_now_cmd(App& app) {
  if (!app.updates) co_return fail("err.unknown");
  // The outcome reaches the page through the update status; a cycle that
  // breaks off is logged and still answered null, once.
  std::optional<std::string> broken;
  try {
    auto cycle = updater::update_check_now(app.updates, app.update_job);
    co_await std::move(cycle);
  } catch (const std::exception& e) {
    broken = e.what();
  } catch (...) {
    broken = "nieznany wyjątek";
  }
  if (broken) updater::log_update(*app.updates, fmt::format("zadanie aktualizacji przerwane: {}", *broken));
  co_return Answer::null();
}

boost::asio::awaitable<Outcome> prepare_update_cmd(App& app) {
  if (!app.updates) co_return fail("err.unknown");
  auto handing = updater::prepare_update(*app.updates);
  co_await std::move(handing);
  co_return Answer::null();
}

boost::asio::awaitable<Outcome> about_info_cmd(App& app) {
  if (!app.updates) co_return fail("err.unknown");
  auto asking = updater::about_info(*app.updates);
  auto info = co_await std::move(asking);
  co_return Answer::json(about_info_json(info));
}

boost::asio::awaitable<Outcome> release_notes_cmd(App& app) {
  if (!app.updates) co_return fail("err.unknown");
  auto fetching = updater::release_notes(*app.updates);
  auto notes = co_await std::move(fetching);
  if (!notes) co_return fail(std::move(notes.error()));
  co_return Answer::json(release_notes_json(*notes));
}

}  // namespace farlin_remote_lib::commands
