/*
 * Starts update jobs from a periodic loop or an announcement, both through run_update_cycle, which
 * gives up at once if the shared job flag is taken. The job runs in a spawned task that turns
 * exceptions into an outcome; the cycle joins that task and logs the result. Both hold a share of
 * the claim, so the flag stays set until the last of them lets go.
 */
#include "updater/cycle.hpp"

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "log/log.hpp"
#include "updater/interval.hpp"
#include "updater/job.hpp"
#include "updater/update_log.hpp"

namespace farlin_remote_lib::updater {

namespace {

JobFlag g_update_job;  // UPDATE_JOB_RUNNING

JobFn or_default(JobFn job) {
  if (job) return job;
  return [](AppHandle& app) { return run_update_job(app); };
}

// A sleep the clock can hold: a century stands for "never".
std::chrono::seconds sleepable(std::chrono::seconds d) {
  // 3,153,600,000 seconds. A much larger interval could overflow when the loop adds it to the
  // clock's now().
  constexpr std::chrono::seconds kCentury{100LL * 365 * 24 * 3600};
  return d > kCentury ? kCentury : d;
}

}  // namespace

std::shared_ptr<JobClaim> claim_update_job() { return JobClaim::try_claim(g_update_job); }

bool update_job_running() { return g_update_job.held(); }

boost::asio::awaitable<JobOutcome> update_job_task(App app, std::shared_ptr<JobClaim> claim, JobFn job) {
  JobOutcome outcome;
  try {
    auto running = job(*app);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("wyjątek: {}", e.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("nieznany wyjątek"));
  }
  // Nothing of the application stays with the task once the job has ended.
  app.reset();
  // The handle goes before the claim, so whoever sees the flag clear finds no application
  // reference left in this task.
  claim.reset();
  co_return outcome;
}

boost::asio::awaitable<void> run_update_cycle(const App& app, JobFn job) {
  auto claim = claim_update_job();
  if (!claim) co_return;
  auto task = update_job_task(app, claim, or_default(std::move(job)));
  auto handle = tqv_core::async::spawn(app->executor(), std::move(task), "tqv-update-job");
  auto outcome = co_await handle.join();
  // Three layers are peeled off in turn: the join failed, an exception left the job, or the job
  // returned its own failure text. A job without a text leaves no record here.
  if (!outcome) {
    log_update(*app, "zadanie aktualizacji przerwane: zadanie anulowane");
  } else if (!*outcome) {
    log_update(*app, fmt::format("zadanie aktualizacji przerwane: {}", outcome->error()));
  } else if (**outcome) {
    TQV_INFO(kLogTarget, "aktualizacja: {}", ***outcome);
  }
  claim.reset();
}

namespace {

// Ends at the first pause that finds the stop sent or its sender gone.
boost::asio::awaitable<void> update_loop(App app, JobFn job, tqv_core::async::WatchReceiver<bool> stop) {
  while (!stop.has_changed()) {
    auto cycle = run_update_cycle(app, job);
    co_await std::move(cycle);
    // The pause counts from the end of the cycle, and the interval is read anew each round. With
    // an hour's interval and a ten-minute cycle, starts lie 70 minutes apart.
    tqv_core::async::Deadline next(app->clock(), app->clock().now() + sleepable(update_interval()));
    auto pause = tqv_core::async::select(next, stop);
    co_await std::move(pause);
  }
}

}  // namespace

UpdateLoop::UpdateLoop(const App& app, JobFn job) {
  auto [tx, rx] = tqv_core::async::make_watch(false);
  stop_ = std::move(tx);
  ended_ = tqv_core::async::spawn(app->executor(), update_loop(app, std::move(job), std::move(rx)),
                                  "tqv-update-loop");
}

UpdateLoop::~UpdateLoop() { stop(); }

bool UpdateLoop::stop(std::chrono::milliseconds limit) {
  stop_ = tqv_core::async::WatchSender<bool>();  // the loop sees its sender gone
  // Blocks the calling thread, so the loop needs another thread to finish on. False means the
  // limit passed first.
  return ended_.wait_for(limit);
}

boost::asio::awaitable<void> server_update_task(App app, JobFn job) {
  auto cycle = run_update_cycle(app, std::move(job));
  co_await std::move(cycle);
}

tqv_core::async::JoinHandle<void> announce_update(const App& app, const std::string& version, JobFn job) {
  // The announced version is only logged; the cycle asks the endpoints itself what is on offer.
  TQV_INFO(kLogTarget, "aktualizacja: serwer ogłosił {}", version);
  return tqv_core::async::spawn(app->executor(), server_update_task(app, std::move(job)), "tqv-update-announced");
}

}  // namespace farlin_remote_lib::updater
