// When update jobs run, one at a time: the periodic loop, one task per
// announcement of the signalling server and the user's check all go through
// run_update_cycle, which claims the one-job flag, runs the job in a task of
// its own, logs how it ended and releases the claim.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "updater/app_handle.hpp"
#include "updater/job_claim.hpp"

namespace farlin_remote_lib::updater {

// The job a cycle runs (run_update_job; tests give their own).
using JobFn = std::function<boost::asio::awaitable<std::optional<std::string>>(AppHandle&)>;
// The job's result (none: no update; text: its failure), or the text of an
// abnormal end (an exception left the job).
using JobOutcome = std::expected<std::optional<std::string>, std::string>;

// The one-job claim. Whoever holds a share keeps the flag set: the cycle
// until it has logged the outcome, the job's task until the job has ended.
// So the flag clears after the cycle has logged, or when the job ends if the
// cycle was abandoned, or when the task itself is dropped; never while a
// job runs. Gives none while a job runs.
std::shared_ptr<JobClaim> claim_update_job();
bool update_job_running();

// Runs the job with the handle copy, then releases the copy and the claim
// before the result is handed over.
boost::asio::awaitable<JobOutcome> update_job_task(App app, std::shared_ptr<JobClaim> claim, JobFn job);

// At most one job at a time; returns at once when one runs.
boost::asio::awaitable<void> run_update_cycle(const App& app, JobFn job = {});
boost::asio::awaitable<void> server_update_task(App app, JobFn job = {});

// The periodic loop and its owner: the first cycle at once, then
// update_interval() after each cycle returns, until the owner ends it. The
// loop holds the handle copy and a wait on the clock; its owner ends it
// before the runtime and the clock go, so that neither is left behind.
inline constexpr std::chrono::seconds kLoopStopLimit{3};
class UpdateLoop {
 public:
  explicit UpdateLoop(const App& app, JobFn job = {});
  ~UpdateLoop();  // stop()
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  // Ends the loop at its pause (a cycle under way runs to its end first)
  // and waits, at most `limit`, until it has ended; true once it has.
  bool stop(std::chrono::milliseconds limit = kLoopStopLimit);

 private:
  tqv_core::async::WatchSender<bool> stop_;
  tqv_core::async::JoinHandle<void> ended_;
};

// What the host-event bridge does with an announcement: the record
// "aktualizacja: serwer ogłosił {}" and one server_update_task (the bridge
// drops the handle; tests wait on it).
tqv_core::async::JoinHandle<void> announce_update(const App& app, const std::string& version, JobFn job = {});

}  // namespace farlin_remote_lib::updater
