#include "updater/install_job.hpp"

#include <fmt/format.h>

#include "async/async.hpp"
#include "updater/cells.hpp"
#include "updater/failed_restart.hpp"
#include "updater/installer.hpp"
#include "updater/outcome.hpp"
#include "updater/update_log.hpp"
#include "updater/update_records.hpp"

namespace farlin_remote_lib::updater {

namespace async = tqv_core::async;

namespace {

JobFlag g_installation;
std::atomic<std::size_t> g_watchdogs{0};

struct CountedWatchdog {
  CountedWatchdog() { ++g_watchdogs; }
  ~CountedWatchdog() { --g_watchdogs; }
  CountedWatchdog(const CountedWatchdog&) = delete;
  CountedWatchdog& operator=(const CountedWatchdog&) = delete;
};

// The blocking step's outcome: the install's own result, or the text of an
// exception that left it.
using InstallOutcome = std::expected<std::expected<void, std::string>, std::string>;

template <typename F>
boost::asio::awaitable<InstallOutcome> run_install(boost::asio::thread_pool& pool, F closure) {
  try {
    auto running = async::run_blocking(pool, std::move(closure));
    co_return InstallOutcome(co_await std::move(running));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("nieznany wyjątek"));
  }
}

}  // namespace

InstallAttempt::InstallAttempt() : finish_(tqv_core::async::make_watch(false).first) {}

void InstallAttempt::finish() {
  finished.exchange(true);
  finish_.send(true);
}

void InstallAttempt::bring_host_back(AppHandle& app) {
  if (!host_back.exchange(true)) app.start_host();
}

std::shared_ptr<JobClaim> claim_installation() { return JobClaim::try_claim(g_installation); }

bool install_running() { return g_installation.held(); }

boost::asio::awaitable<std::optional<std::string>> InstallStep::finish(AppHandle& app, Release release,
                                                                        VerifiedPackage package) {
  auto rest = install_and_restart(app, std::move(release), std::move(package));
  co_return co_await std::move(rest);
}

std::size_t watchdogs_pending() { return g_watchdogs.load(); }

namespace {

// Counted from its making, not its first step, so that no test looks
// between the two.
boost::asio::awaitable<void> watch(std::unique_ptr<CountedWatchdog> counted, std::shared_ptr<AppHandle> keep,
                                   AppHandle& app, std::shared_ptr<InstallAttempt> attempt) {
  async::Deadline limit(app.clock(), app.clock().now() + kWatchdogDelay);
  // Subscribed before the flag is read: a finish in between is a change.
  auto finishing = attempt->finishing();
  if (attempt->finished.load()) co_return;
  auto first = async::select(limit, finishing);
  co_await std::move(first);
  if (attempt->finished.load()) co_return;
  log_update(app, "watchdog: instalacja nie skończyła się w 60 s - host wraca online");
  attempt->bring_host_back(app);
  (void)keep;
  (void)counted;
}

}  // namespace

boost::asio::awaitable<void> install_watchdog(std::shared_ptr<AppHandle> keep, AppHandle& app,
                                              std::shared_ptr<InstallAttempt> attempt) {
  return watch(std::make_unique<CountedWatchdog>(), std::move(keep), app, std::move(attempt));
}

boost::asio::awaitable<std::optional<std::string>> install_and_restart(AppHandle& app, Release release,
                                                                       VerifiedPackage package) {
  const std::string version = release.version;
  // An installation that outlived its job's limit may still be writing:
  // stop here, before the sessions are cut. The host still runs.
  auto claim = claim_installation();
  if (!claim) {
    log_update(app, fmt::format("instalacja nieudana: {}", kInstallStillRunning));
    app.emit_all(kStateEvent, UpdateState::failed(version).serialize());
    set_update_status(app, UpdateStatus::check_failed());
    co_return std::string(kInstallStillRunning);
  }

  const std::size_t n = app.count_active_sessions();
  if (n > 0) {
    send_update_notice(app, std::to_string(kCountdownSeconds));
    for (int s = kCountdownSeconds; s >= 1; --s) {
      app.emit_all(kStateEvent, UpdateState::countdown(version, static_cast<std::uint64_t>(s)).serialize());
      auto tick = async::sleep_for(app.clock(), std::chrono::seconds(1));
      co_await std::move(tick);
    }
  }
  log_update(app, fmt::format("sesje {}, przygotowanie", n));

  auto attempt = std::make_shared<InstallAttempt>();
  auto watchdog = install_watchdog(app.weak_from_this().lock(), app, attempt);
  async::spawn(app.executor(), std::move(watchdog), "tqv-install-watchdog");

  {
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto preparing = app.prepare_for_update(abandoned);
    auto prep = async::spawn(app.executor(), std::move(preparing), "tqv-update-prepare");
    async::Deadline limit(app.clock(), app.clock().now() + kPrepareLimit);
    auto& done = prep.source();
    auto first = async::select(done, limit);
    co_await std::move(first);
    if (!prep.finished()) {
      abandoned->store(true);
      log_update(app, "przygotowanie trwało ponad 15 s - instaluję mimo to");
    }
  }

  app.emit_all(kStateEvent, UpdateState::installing(version).serialize());
  log_update(app, "instaluję");

  auto gate = std::make_shared<CommitGate>();
  InstallStep* step = &app.install_step();
  auto closure = [step, release, package = std::move(package), gate, claim]() mutable {
    return step->install(release, package, *gate);
  };
  claim.reset();  // the closure holds it now, for as long as it runs
  // The limit is read off the clock before the installation can start, so
  // that it counts from the start and not from whenever this task runs next.
  async::Deadline limit(app.clock(), app.clock().now() + kInstallLimit);
  auto installing = run_install(app.blocking_pool(), std::move(closure));
  auto task = async::spawn(app.executor(), std::move(installing), "tqv-update-install");
  auto& ended = task.source();
  auto first = async::select(ended, limit);
  co_await std::move(first);
  std::optional<InstallOutcome> outcome;
  if (task.finished()) {
    outcome = std::move(task.result()).value_or(InstallOutcome(std::unexpected(std::string("zadanie anulowane"))));
  } else if (!gate->abandon()) {
    // The rename was already under way: its result stands.
    auto joining = task.join();
    auto r = co_await std::move(joining);
    outcome = r ? std::move(*r) : InstallOutcome(std::unexpected(std::string("zadanie anulowane")));
  }
  attempt->finish();

  if (!outcome)
    co_return fail_update(app, version, "instalacja trwała ponad 45 s - przerwana", &attempt->host_back);
  if (!*outcome)
    co_return fail_update(app, version, fmt::format("instalacja przerwana: {}", outcome->error()),
                          &attempt->host_back);
  if (!**outcome)
    co_return fail_update(app, version, fmt::format("instalacja nieudana: {}", (*outcome)->error()),
                          &attempt->host_back);
  log_update(app, log_installed(version));
  if (auto failed = app.restart()) {
    // The running program is still the old one: it goes back on disk, and
    // this version is not installed again by the next cycle.
    record_failed_restart(app.data_dir(), version);
    std::string message = fmt::format("restart nieudany: {}", *failed);
    if (auto back = app.install_step().put_back(); back)
      message += "; przywrócono poprzedni program";
    else
      message += fmt::format("; {}", back.error());
    co_return fail_update(app, version, message, &attempt->host_back);
  }
  co_return std::nullopt;
}

}  // namespace farlin_remote_lib::updater
