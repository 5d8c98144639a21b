#include "app/updater_app.hpp"

#include "app/host_start.hpp"
#include "app/shell_text.hpp"

namespace farlin_remote_lib {

std::expected<void, std::string> NoInstallStep::check_target() { return std::unexpected(std::string(kNoInstallError)); }

std::expected<void, std::string> NoInstallStep::check_package(const updater::Release&,
                                                              const updater::VerifiedPackage&) {
  return std::unexpected(std::string(kNoInstallError));
}

boost::asio::awaitable<std::optional<std::string>> NoInstallStep::finish(updater::AppHandle&, updater::Release,
                                                                         updater::VerifiedPackage) {
  co_return std::string(kNoInstallError);
}

UpdaterApp::UpdaterApp(App& app, updater::UpdaterSettings settings) : app_(app), settings_(std::move(settings)) {}

void UpdaterApp::emit_all(std::string_view event, const std::string& payload_json) {
  Shell* shell = &app_.shell;
  (void)shell->post([shell, name = std::string(event), payload_json] { shell->emit_all(name, payload_json); });
}

std::string UpdaterApp::version() const { return std::string(shell::kAppVersion); }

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

void UpdaterApp::restart() {
  Shell* shell = &app_.shell;
  (void)shell->post([shell] { shell->restart(); });
}

boost::asio::any_io_executor UpdaterApp::executor() { return app_.runtime.executor(); }
tqv_core::async::Clock& UpdaterApp::clock() { return app_.runtime.clock(); }
boost::asio::thread_pool& UpdaterApp::blocking_pool() { return app_.runtime.blocking_pool(); }
updater::UpdaterSettings UpdaterApp::updater_settings() const { return settings_; }
updater::InstallStep& UpdaterApp::install_step() { return install_; }

}  // namespace farlin_remote_lib
