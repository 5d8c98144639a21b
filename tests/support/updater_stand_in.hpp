// The application as the updater sees it, for programs that run the updater
// alone: no host, no sessions, one "main" window, no restart; the update
// tasks run on the given runtime. A stand-in brings its install step and
// overrides what it watches (page events, the hand-over).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "updater/app_handle.hpp"

namespace tqv_test {

class UpdaterStandIn : public farlin_remote_lib::updater::AppHandle {
 public:
  UpdaterStandIn(tqv_core::async::Runtime& runtime, std::string version, std::filesystem::path data_dir,
                 farlin_remote_lib::updater::UpdaterSettings settings = {})
      : runtime_(runtime), version_(std::move(version)), data_dir_(std::move(data_dir)), settings_(std::move(settings)) {}

  void emit_all(std::string_view, const std::string&) override {}
  std::string version() const override { return version_; }
  std::filesystem::path data_dir() const override { return data_dir_; }
  void start_host() override {}
  std::size_t count_active_sessions() override { return 0; }
  void send_to_all_sessions(const std::string&) override {}
  std::vector<std::string> window_labels() override { return {"main"}; }
  void close_window(const std::string&) override {}
  boost::asio::awaitable<void> prepare_for_update(std::shared_ptr<std::atomic<bool>>) override { co_return; }
  std::optional<std::string> restart() override { return std::string("no restart here"); }
  boost::asio::any_io_executor executor() override { return runtime_.executor(); }
  tqv_core::async::Clock& clock() override { return runtime_.clock(); }
  boost::asio::thread_pool& blocking_pool() override { return runtime_.blocking_pool(); }
  farlin_remote_lib::updater::UpdaterSettings updater_settings() const override { return settings_; }

 private:
  tqv_core::async::Runtime& runtime_;
  std::string version_;
  std::filesystem::path data_dir_;
  farlin_remote_lib::updater::UpdaterSettings settings_;
};

}  // namespace tqv_test
