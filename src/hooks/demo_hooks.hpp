// What the test hooks do in the application: open viewer windows by
// themselves at start, accept every request, end the first session on a
// timer. Whether a hook is on comes from test_hooks.hpp beside it; a
// program links one of its two variants.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "state/app_state.hpp"

namespace farlin_remote_lib {

// How the hooks reach the windows; the shell fills both.
struct ViewerWindows {
  // Runs the job on the GUI thread; false when the event loop is gone (the
  // job is dropped).
  std::function<bool(std::function<void()>)> post;
  // Opens the viewer window of a target (or brings an open one forward); on
  // the GUI thread only. The window system's error text on failure.
  std::function<std::expected<void, std::string>(const std::string& target, const std::optional<std::string>& password)>
      open_viewer;
};

// After 4 s opens the viewer window TQV_DEMO_CONNECT_TIMES times (default 1),
// and once more TQV_DEMO_REOPEN_AFTER seconds later when that is set. A
// failed opening writes "demo connect: {}" to `err`.
boost::asio::awaitable<void> demo_connect_task(tqv_core::async::Clock& clock, ViewerWindows windows,
                                               std::string target, std::optional<std::string> password,
                                               std::FILE* err = stderr);

// Waits, warns and ends the session (nothing when no host runs).
boost::asio::awaitable<void> demo_end_task(tqv_core::async::Clock& clock, AppState& state, std::string session,
                                           std::uint64_t delay_secs);

// Set once by the first claimant, never reset: one atomic exchange, so two
// session starts handled at the same time cannot both claim it.
class OnceFlag {
 public:
  bool claim() { return !taken_.exchange(true); }

 private:
  std::atomic<bool> taken_{false};
};

// The process-wide flag of the session-end hook.
OnceFlag& demo_end_flag();

// At a session start: the delay for demo_end_task when TQV_DEMO_END_AFTER
// counts and this start is the first to claim the flag; else none.
std::optional<std::uint64_t> claim_demo_end(OnceFlag& flag = demo_end_flag());

// The permissions the accept-all hook grants.
inline constexpr Perm kAcceptAllPerm{false, true, true, true, false, false, true, false};

// The accept-all branch for a request already entered in the session table:
// warns, stores the permissions in the entry and accepts with them.
void accept_all_request(AppState& state, const std::string& session);
// The accept-all branch for a viewer's file request: warns and allows it.
void accept_all_file_request(AppState& state, const std::string& session, std::uint32_t request_id);

}  // namespace farlin_remote_lib
