// The updater's handle on the running program: events go to every window
// through the GUI thread, the host is restarted through the host start, and
// sessions, windows and restart reach the shell. Nothing here blocks the
// calling thread on the GUI thread.
#pragma once

#include <memory>

#include "app/app.hpp"

namespace farlin_remote_lib {

// Installing a downloaded release is not part of this program yet: every
// newer release is refused before its download.
class NoInstallStep final : public updater::InstallStep {
 public:
  std::expected<void, std::string> check_target() override;
  std::expected<void, std::string> check_package(const updater::Release&, const updater::VerifiedPackage&) override;
  boost::asio::awaitable<std::optional<std::string>> finish(updater::AppHandle& app, updater::Release release,
                                                            updater::VerifiedPackage package) override;
};

inline constexpr std::string_view kNoInstallError = "instalacja aktualizacji nie jest dostępna w tej wersji programu";

class UpdaterApp final : public updater::AppHandle {
 public:
  // `app` and its state outlive every update task (the runtime stops first).
  UpdaterApp(App& app, updater::UpdaterSettings settings);

  void emit_all(std::string_view event, const std::string& payload_json) override;
  std::string version() const override;
  std::filesystem::path data_dir() const override;
  void start_host() override;
  std::size_t count_active_sessions() override;
  void send_to_all_sessions(const std::string& text) override;
  std::vector<std::string> window_labels() override;
  void close_window(const std::string& label) override;
  void restart() override;
  boost::asio::any_io_executor executor() override;
  tqv_core::async::Clock& clock() override;
  boost::asio::thread_pool& blocking_pool() override;
  updater::UpdaterSettings updater_settings() const override;
  updater::InstallStep& install_step() override;

 private:
  App& app_;
  updater::UpdaterSettings settings_;
  NoInstallStep install_;
};

}  // namespace farlin_remote_lib
