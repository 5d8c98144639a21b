/*
 * Connects the updater to the running program through two adapters. One turns the installation
 * calls into operations on the program's own file, looking its path up anew each time it is
 * needed; the other forwards requests to the shell, the shared state and the runtime. Events and
 * window closing are posted to the shell and not awaited, so their arguments travel as copies. The
 * installation step is reached through a pointer, which lets another step take the place of the
 * built-in one.
 */
#include "app/updater_app.hpp"

#include "app/hand_over.hpp"
#include "app/host_start.hpp"
#include "app/shell_text.hpp"
#include "updater/install_job.hpp"
#include "updater/installer.hpp"

namespace farlin_remote_lib {

namespace {

// An unknown image and an empty path give the same error, so no caller goes on with an empty path.
std::expected<std::filesystem::path, std::string> program_path() {
  auto image = updater::program_image();
  if (!image || image->exe.empty()) return std::unexpected(std::string("ścieżka programu nieznana"));
  return image->exe;
}

}  // namespace

// A running installation is refused before the target is looked at, since that installation may be
// replacing the very file to be checked.
std::expected<void, std::string> ProgramInstallStep::check_target() {
  if (updater::install_running()) return std::unexpected(std::string(updater::kInstallStillRunning));
  auto exe = program_path();
  if (!exe) return std::unexpected(exe.error());
  return updater::check_target(*exe);
}

std::expected<void, std::string> ProgramInstallStep::check_package(const updater::Release&,
                                                                   const updater::VerifiedPackage& package) {
  return updater::check_package(package.bytes);
}

// The gate is handed on by address, so it has to stay alive until install_program returns.
std::expected<void, std::string> ProgramInstallStep::install(const updater::Release&,
                                                             const updater::VerifiedPackage& package,
                                                             updater::CommitGate& gate) {
  auto exe = program_path();
  if (!exe) return std::unexpected(exe.error());
  return updater::install_program(*exe, package.bytes, &gate);
}

std::expected<void, std::string> ProgramInstallStep::put_back() {
  auto exe = program_path();
  if (!exe) return std::unexpected(exe.error());
  return updater::put_back_previous_program(*exe);
}

UpdaterApp::UpdaterApp(App& app, updater::UpdaterSettings settings, tqv_core::async::Clock* clock)
    : app_(app), settings_(std::move(settings)), clock_(clock), version_(shell::kAppVersion) {}

// The closure owns copies of the name and payload because the caller's string_view may be gone
// when it runs; the shell is held only by pointer. A post that is refused loses the event without
// a word to the caller.
void UpdaterApp::emit_all(std::string_view event, const std::string& payload_json) {
  Shell* shell = &app_.shell;
  (void)shell->post([shell, name = std::string(event), payload_json] { shell->emit_all(name, payload_json); });
}

std::string UpdaterApp::version() const { return version_; }

std::filesystem::path UpdaterApp::data_dir() const { return app_.state->data_dir; }

void UpdaterApp::start_host() { farlin_remote_lib::start_host(app_); }

std::size_t UpdaterApp::count_active_sessions() {
  return farlin_remote_lib::count_active_sessions(*app_.state, app_.shell.window_labels());
}

void UpdaterApp::send_to_all_sessions(const std::string& text) {
  farlin_remote_lib::send_to_all_sessions(*app_.state, text);
}

std::vector<std::string> UpdaterApp::window_labels() { return app_.shell.window_labels(); }

void UpdaterApp::close_window(const std::string& label) {
  Shell* shell = &app_.shell;
  (void)shell->post([shell, label] { shell->close_window(label); });
}

// The shared flag moves into the inner coroutine, which keeps it alive across suspensions even if
// the caller lets go of its own copy.
boost::asio::awaitable<void> UpdaterApp::prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) {
  auto handing = farlin_remote_lib::prepare_for_update(app_, clock(), std::move(abandoned));
  co_await std::move(handing);
}

std::optional<std::string> UpdaterApp::restart() {
  // The new program starts in this process, in place of this one: windows,
  // threads and descriptors go with the old image.
  auto image = updater::program_image();
  // Without a known image the caller gets a text back and this process keeps running.
  if (!image) return std::string("ścieżka programu nieznana");
  return updater::exec_program(*image);
}

boost::asio::any_io_executor UpdaterApp::executor() { return app_.runtime.executor(); }
tqv_core::async::Clock& UpdaterApp::clock() { return clock_ ? *clock_ : app_.runtime.clock(); }
boost::asio::thread_pool& UpdaterApp::blocking_pool() { return app_.runtime.blocking_pool(); }
updater::UpdaterSettings UpdaterApp::updater_settings() const { return settings_; }
// A step set from outside must be non-null and outlive its use, as the pointer is followed
// unchecked.
updater::InstallStep& UpdaterApp::install_step() { return *step_; }

}  // namespace farlin_remote_lib
