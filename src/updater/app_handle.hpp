// What the updater needs of the running application, as one small interface:
// events to every page, the version and data folder, the host start, the
// running sessions, the windows, the restart, the runtime and the settings of
// the updater facility. The shell's state implements it; tests use a
// recording fake. The handle is shared: every task that runs update work
// holds its own copy for as long as it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/clock.hpp"
#include "updater/settings.hpp"

namespace farlin_remote_lib::updater {

// A release the check found; what the download and the installation need.
struct Release {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;  // the text of the .minisig file
  std::optional<std::uint64_t> size;
};

// Package bytes whose signature has been verified; nothing else is ever
// handed on towards installation.
struct VerifiedPackage {
  std::vector<std::uint8_t> bytes;
  std::string trusted_comment;
};

// The installation side of an update job. check_target runs in the check (a
// refusal fails the check), check_package after verification (a refusal fails
// the download), and finish takes the job on from the verified package: it
// returns the job's failure text, or never returns when the program restarts.
// The ordinary finish is the countdown, hand-over, install and restart of
// install_job.hpp; install is its blocking step, run on the blocking pool,
// which must ask the gate right before it makes its change visible.
class AppHandle;
class CommitGate;
class InstallStep {
 public:
  virtual ~InstallStep() = default;
  virtual std::expected<void, std::string> check_target() = 0;
  virtual std::expected<void, std::string> check_package(const Release& release, const VerifiedPackage& package) = 0;
  virtual std::expected<void, std::string> install(const Release& release, const VerifiedPackage& package,
                                                   CommitGate& gate) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> finish(AppHandle& app, Release release,
                                                                    VerifiedPackage package);
  // After an installation whose restart failed: the previous program back in
  // its place.
  virtual std::expected<void, std::string> put_back() { return {}; }
};

class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // Emits an event with a JSON payload to every page; a failure is ignored.
  virtual void emit_all(std::string_view event, const std::string& payload_json) = 0;
  // The application's version ("0.1.12", with pre-release and build parts
  // when it has them) and its data directory; both fixed for the run.
  virtual std::string version() const = 0;
  virtual std::filesystem::path data_dir() const = 0;
  // The wall clock (a seam for times before 1970 in tests).
  virtual std::chrono::system_clock::time_point wall_now() const { return std::chrono::system_clock::now(); }

  // Starts a new host service in place of any that runs.
  virtual void start_host() = 0;
  // Started host sessions plus open viewer windows.
  virtual std::size_t count_active_sessions() = 0;
  // A chat message to every active host session.
  virtual void send_to_all_sessions(const std::string& text) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual void close_window(const std::string& label) = 0;
  // The hand-over before an installation: the host saves its reconnect list
  // and ends its sessions, the windows but "main" close and the host slot is
  // emptied. A caller that stops waiting sets `abandoned`; nothing after the
  // current wait happens then.
  virtual boost::asio::awaitable<void> prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) = 0;
  // Starts the installed program in this process. Returns only when that
  // failed (the reason) or, for a shell that restarts later by itself, none.
  virtual std::optional<std::string> restart() = 0;

  // The runtime the update tasks run on, its clock and its blocking pool.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual tqv_core::async::Clock& clock() = 0;
  virtual boost::asio::thread_pool& blocking_pool() = 0;

  virtual UpdaterSettings updater_settings() const = 0;
  virtual InstallStep& install_step() = 0;
};

using App = std::shared_ptr<AppHandle>;

}  // namespace farlin_remote_lib::updater
