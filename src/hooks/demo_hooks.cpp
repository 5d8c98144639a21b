/*
 * Carries out the test hooks' actions: opening viewer windows, ending a session after a delay and
 * granting requests. The timed actions are coroutines that sleep on the given clock; window work
 * is posted as a job to the GUI thread. claim_demo_end is called first to obtain the delay that
 * demo_end_task then waits.
 */
#include "hooks/demo_hooks.hpp"

#include <chrono>

#include <fmt/format.h>

#include "hooks/test_hooks.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib {
namespace {

void post_open(const ViewerWindows& windows, const std::string& target, const std::optional<std::string>& password,
               std::FILE* err) {
  // The job runs later, so it owns copies of the opener and strings; err is only a pointer and
  // must stay open until then.
  auto job = [open = windows.open_viewer, target, password, err] {
    auto opened = open(target, password);
    if (!opened) fmt::print(err, "demo connect: {}\n", opened.error());
  };
  (void)windows.post(std::move(job));
}

}  // namespace

// Windows, target and password are taken by value because they are used after a suspension; the
// clock is a reference and must outlive the task.
boost::asio::awaitable<void> demo_connect_task(tqv_core::async::Clock& clock, ViewerWindows windows,
                                               std::string target, std::optional<std::string> password,
                                               std::FILE* err) {
  co_await tqv_core::async::sleep_for(clock, std::chrono::seconds(4));
  const std::uint64_t times = hooks::demo_connect_times();
  // A count of 0 opens nothing here, yet the later reopening still takes place.
  for (std::uint64_t i = 0; i < times; ++i) post_open(windows, target, password, err);
  if (auto again = hooks::demo_reopen_after()) {
    co_await tqv_core::async::sleep_for(clock, std::chrono::seconds(*again));
    post_open(windows, target, password, err);
  }
}

boost::asio::awaitable<void> demo_end_task(tqv_core::async::Clock& clock, AppState& state, std::string session,
                                           std::uint64_t delay_secs) {
  co_await tqv_core::async::sleep_for(clock, std::chrono::seconds(delay_secs));
  TQV_WARN(kLogTarget, "TEST: kończę sesję {} (TQV_DEMO_END_AFTER)", session);
  host_end_session(state, session);
}

OnceFlag& demo_end_flag() {
  static OnceFlag flag;
  return flag;
}

std::optional<std::uint64_t> claim_demo_end(OnceFlag& flag) {
  auto delay = hooks::demo_end_after();
  // The delay is checked first, so a session start with the hook off does not use up the flag.
  if (!delay || !flag.claim()) return std::nullopt;
  return delay;
}

void accept_all_request(AppState& state, const std::string& session) {
  TQV_WARN(kLogTarget, "TEST: automatyczna zgoda na {} (TQV_DEMO_ACCEPT_ALL)", session);
  // The permissions are in the entry before the host accepts. If the session is not in the table,
  // nothing is stored, but a present host is still told to accept.
  state.sessions.with([&](auto& sessions) {
    if (auto it = sessions.find(session); it != sessions.end()) it->second.perm = kAcceptAllPerm;
  });
  state.host.with([&](const auto& host) {
    if (host) host->accept(session, kAcceptAllPerm);
  });
}

void accept_all_file_request(AppState& state, const std::string& session, std::uint32_t request_id) {
  TQV_WARN(kLogTarget, "TEST: automatyczna zgoda na kopiowanie {} z tego komputera", request_id);
  host_answer_file_request(state, session, request_id);
}

}  // namespace farlin_remote_lib
