// The update job's second half, from the verified package on: the notice and
// the countdown while sessions are in use, the watchdog, the hand-over within
// 15 s, the installation on the blocking pool within 45 s, and the restart;
// every failure of the installation brings the host service back online.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "updater/app_handle.hpp"
#include "updater/job_claim.hpp"

namespace farlin_remote_lib::updater {

inline constexpr int kCountdownSeconds = 30;
inline constexpr std::chrono::seconds kPrepareLimit{15};
inline constexpr std::chrono::seconds kInstallLimit{45};
inline constexpr std::chrono::seconds kWatchdogDelay{60};
inline constexpr std::string_view kInstallStillRunning = "poprzednia instalacja jeszcze trwa";

// One installation attempt, shared by the job and its watchdog: whether the
// installation step has ended, and whether the host has already been
// brought back (it comes back once per attempt, or a second start would
// replace the host that took the grace file).
struct InstallAttempt {
  InstallAttempt();
  std::atomic<bool> finished{false};
  std::atomic<bool> host_back{false};
  // Starts the host unless this attempt already did.
  void bring_host_back(AppHandle& app);
  // Sets `finished` and lets the watchdog go at once: it has nothing left
  // to look at, and would otherwise hold the application for its 60 s.
  void finish();
  // What the watchdog waits on beside its 60 s: a change once finish() ran.
  tqv_core::async::WatchReceiver<bool> finishing() const { return finish_.subscribe(); }

 private:
  tqv_core::async::WatchSender<bool> finish_;
};

// Held by an installation's blocking closure for its whole life, even past
// the job's limit: no second installation runs beside it. None while one
// runs.
std::shared_ptr<JobClaim> claim_installation();
bool install_running();

// After 60 s: when the attempt has not finished, one update-log line and the
// host back online; an attempt that finishes earlier ends it then.
// watchdogs_pending counts the watchdogs that have not yet ended (tests wait
// for it to reach 0).
boost::asio::awaitable<void> install_watchdog(std::shared_ptr<AppHandle> keep, AppHandle& app,
                                              std::shared_ptr<InstallAttempt> attempt);
std::size_t watchdogs_pending();

// The second half; none after a restart that a shell carries out later, else
// the failure text.
boost::asio::awaitable<std::optional<std::string>> install_and_restart(AppHandle& app, Release release,
                                                                       VerifiedPackage package);

}  // namespace farlin_remote_lib::updater
