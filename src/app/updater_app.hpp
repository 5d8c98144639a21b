// The updater's handle on the running program: events go to every window
// through the GUI thread, the host is restarted through the host start, and
// sessions, windows and restart reach the shell. Nothing here blocks the
// calling thread on the GUI thread.
#pragma once

#include <memory>

#include "app/app.hpp"

namespace farlin_remote_lib {

// The package is the program file: it replaces the file this process was
// started from, which must be this user's own (see updater/installer.hpp).
class ProgramInstallStep final : public updater::InstallStep {
 public:
  std::expected<void, std::string> check_target() override;
  std::expected<void, std::string> check_package(const updater::Release&, const updater::VerifiedPackage&) override;
  std::expected<void, std::string> install(const updater::Release&, const updater::VerifiedPackage& package,
                                           updater::CommitGate& gate) override;
  std::expected<void, std::string> put_back() override;
};

class UpdaterApp final : public updater::AppHandle {
 public:
  // `app` and its state outlive every update task (the runtime stops first).
  // `clock`: none, the runtime's own.
  UpdaterApp(App& app, updater::UpdaterSettings settings, tqv_core::async::Clock* clock = nullptr);

  void emit_all(std::string_view event, const std::string& payload_json) override;
  std::string version() const override;
  std::filesystem::path data_dir() const override;
  void start_host() override;
  std::size_t count_active_sessions() override;
  void send_to_all_sessions(const std::string& text) override;
  std::vector<std::string> window_labels() override;
  void close_window(const std::string& label) override;
  boost::asio::awaitable<void> prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) override;
  std::optional<std::string> restart() override;
  boost::asio::any_io_executor executor() override;
  tqv_core::async::Clock& clock() override;
  boost::asio::thread_pool& blocking_pool() override;
  updater::UpdaterSettings updater_settings() const override;
  updater::InstallStep& install_step() override;

  // Tests: an installation step and a version of their own.
  void set_install_step(updater::InstallStep* step) { step_ = step; }
  void set_version(std::string version) { version_ = std::move(version); }

 private:
  App& app_;
  updater::UpdaterSettings settings_;
  tqv_core::async::Clock* clock_;
  ProgramInstallStep install_;
  updater::InstallStep* step_ = &install_;
  std::string version_;
};

}  // namespace farlin_remote_lib
