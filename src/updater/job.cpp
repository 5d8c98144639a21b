/*
 * Runs one update pass as a coroutine: it asks for a newer release, downloads it and hands release
 * and package to the installation step, whose result becomes the job's own. A failure before that
 * step goes through a helper that sets the status, logs the reason and returns the text for the
 * job to pass on. Progress counters are shared with the download callback and changed only under
 * their mutex.
 */
#include "updater/job.hpp"

#include <cmath>

#include <fmt/format.h>

#include "updater/cells.hpp"
#include "updater/facility.hpp"
#include "updater/update_log.hpp"
#include "updater/update_records.hpp"

namespace farlin_remote_lib::updater {

namespace {

std::optional<std::string> check_failure(AppHandle& app, const std::string& error) {
  set_update_status(app, UpdateStatus::check_failed());
  log_update(app, fmt::format("sprawdzenie nieudane: {}", error));
  return error;
}

// Unlike a failed check, this also emits a failed state for the version, since listeners may
// already have been shown it as downloading.
std::optional<std::string> download_failure(AppHandle& app, const std::string& version, const std::string& error) {
  log_update(app, fmt::format("pobieranie nieudane: {}", error));
  app.emit_all(kStateEvent, UpdateState::failed(version).serialize());
  set_update_status(app, UpdateStatus::check_failed());
  return error;
}

}  // namespace

void on_download_piece(AppHandle& app, const std::string& version, DownloadProgress& p, std::uint64_t length,
                       std::optional<std::uint64_t> content_length) {
  std::lock_guard lock(p.mutex);
  p.downloaded += length;
  // A piece without a length keeps the last total; while that is 0, progress stays 0.0 and no
  // tenth is logged.
  if (content_length) p.total = *content_length;
  double progress = p.total != 0 ? static_cast<double>(p.downloaded) / static_cast<double>(p.total) : 0.0;
  // A server whose pieces overshoot its length must not show more than the
  // whole.
  progress = std::clamp(progress, 0.0, 1.0);
  // Rounds down: 35 of 100 bytes gives 3, logged as 30%. A jump from 0 to 35 logs only that line,
  // not 10 and 20.
  auto tens = static_cast<std::uint8_t>(std::clamp(std::floor(progress * 10), 0.0, 10.0));
  if (tens > p.last_tens) {
    p.last_tens = tens;
    log_update(app, fmt::format("pobrano {}%", tens * 10));
  }
  app.emit_all(kStateEvent, UpdateState::downloading(version, progress).serialize());
}

// The coroutine holds app by reference across its suspensions, so app must outlive it.
boost::asio::awaitable<std::optional<std::string>> run_update_job(AppHandle& app) {
  set_update_status(app, UpdateStatus::checking());
  auto updater = Updater::make(app.updater_settings(), kRequestLimit);
  if (!updater) co_return check_failure(app, updater.error());
  auto checking = updater->check(app, app.version());
  auto found = co_await std::move(checking);
  if (!found) co_return check_failure(app, found.error());
  if (!*found) {
    set_update_status(app, UpdateStatus::up_to_date(unix_seconds(app.wall_now())));
    co_return std::nullopt;
  }
  Release release = std::move(**found);
  const std::string version = release.version;
  set_update_status(app, UpdateStatus::updating(version));
  log_update(app, fmt::format("znaleziono {}, pobieram", version));

  // The callback owns a share, so the counters last as long as it does, even after the job drops
  // its own share below.
  auto progress = std::make_shared<DownloadProgress>();
  ChunkFn on_chunk = [&app, version, progress](std::uint64_t n, std::optional<std::uint64_t> c) {
    on_download_piece(app, version, *progress, n, c);
  };
  auto downloading = updater->download(app, release, std::move(on_chunk));
  auto package = co_await std::move(downloading);
  progress.reset();
  if (!package) co_return download_failure(app, version, package.error());
  log_update(app, fmt::format("pobrano {} B, podpis zweryfikowany", package->bytes.size()));
  auto rest = app.install_step().finish(app, std::move(release), std::move(*package));
  co_return co_await std::move(rest);
}

}  // namespace farlin_remote_lib::updater
