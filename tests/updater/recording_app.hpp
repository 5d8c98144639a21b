// A recording application for the updater's tests: every event to the pages,
// host start, chat and restart is kept in order; the installation step
// accepts or refuses as a test sets it.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "updater/app_handle.hpp"
#include "updater/install_job.hpp"
#include "updater/installer.hpp"

namespace tqv_test {

namespace upd = farlin_remote_lib::updater;

// With nothing set, the checks and install succeed and finish only calls on_finish. A refusal
// text, once set, becomes the error of its check. Setting on_install switches finish to the real
// install_and_restart, and on_finish is then not called.
class RecordingInstall final : public upd::InstallStep {
 public:
  std::optional<std::string> refuse_target;
  std::optional<std::string> refuse_package;
  std::function<void(const upd::Release&, const upd::VerifiedPackage&)> on_finish;
  // Set: finish is the real second half, and install calls this.
  std::function<std::expected<void, std::string>(const upd::VerifiedPackage&, upd::CommitGate&)> on_install;

  std::expected<void, std::string> check_target() override {
    if (refuse_target) return std::unexpected(*refuse_target);
    return {};
  }
  std::expected<void, std::string> check_package(const upd::Release&, const upd::VerifiedPackage&) override {
    if (refuse_package) return std::unexpected(*refuse_package);
    return {};
  }
  boost::asio::awaitable<std::optional<std::string>> finish(upd::AppHandle& app, upd::Release release,
                                                            upd::VerifiedPackage package) override {
    if (on_install) {
      // Both arguments are moved away here, so nothing in this branch may read them afterwards.
      // The awaitable is move-only, hence the move at co_await.
      auto rest = upd::install_and_restart(app, std::move(release), std::move(package));
      co_return co_await std::move(rest);
    }
    if (on_finish) on_finish(release, package);
    co_return std::nullopt;
  }
  std::expected<void, std::string> install(const upd::Release&, const upd::VerifiedPackage& package,
                                           upd::CommitGate& gate) override {
    // The hook's result is passed back unchanged, so a test can make the installation itself fail
    // and can work with the gate.
    if (on_install) return on_install(package, gate);
    return {};
  }
  std::expected<void, std::string> put_back() override {
    ++put_backs;
    return {};
  }
  // Atomic, so a test may read the count while the updater runs on another thread.
  std::atomic<int> put_backs{0};
};

// Recorded lists are guarded by the mutex and the counters are atomic, so both can be read during
// a run. The settings, hooks and other plain public fields have no guard; set them before work
// starts on other threads.
class RecordingApp final : public upd::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  // Runtime and clock are borrowed and must outlive this object. Without a runtime, executor() and
  // blocking_pool() must not be called, and clock() needs a clock of its own.
  RecordingApp(std::filesystem::path data_dir, std::string version, tqv_core::async::Runtime* runtime = nullptr,
               tqv_core::async::Clock* clock = nullptr)
      : data_dir_(std::move(data_dir)), version_(std::move(version)), runtime_(runtime), clock_(clock) {}

  void emit_all(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    // Runs with the mutex held, so the hook must not call events(), chats(), closed() or anything
    // else here that locks it: the mutex isn't recursive. The reference it gets points into the
    // vector and may dangle after the next event, so copy what should be kept.
    if (on_emit) on_emit(events_.back());
  }
  std::string version() const override {
    // Called before the version is returned, which lets a test act at the very moment the updater
    // asks for it.
    if (on_version) on_version();
    return version_;
  }
  std::filesystem::path data_dir() const override { return data_dir_; }
  std::chrono::system_clock::time_point wall_now() const override {
    // A set wall pins the calendar time; it is independent of clock(), which comes from the
    // constructor's arguments.
    return wall ? *wall : std::chrono::system_clock::now();
  }
  void start_host() override { ++host_starts; }
  std::size_t count_active_sessions() override { return active_sessions; }
  void send_to_all_sessions(const std::string& text) override {
    std::lock_guard lock(mutex_);
    chats_.push_back(text);
  }
  std::vector<std::string> window_labels() override { return {"main"}; }
  void close_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(label);
  }
  boost::asio::awaitable<void> prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) override {
    // Counted before the hook is awaited, so a test can see that preparation has begun while it is
    // still suspended. The hook gets the same shared abandoned flag as the caller holds.
    ++preparations;
    if (prepare) {
      auto p = prepare(abandoned);
      co_await std::move(p);
    }
  }
  std::optional<std::string> restart() override {
    ++restarts;
    // Nothing is really restarted: the call is counted and returns, with the text a test has set
    // or with nullopt.
    return restart_failure;
  }
  boost::asio::any_io_executor executor() override { return runtime_->executor(); }
  // An explicit clock wins over the runtime's, so a test can control time and still use the
  // runtime's executor.
  tqv_core::async::Clock& clock() override { return clock_ ? *clock_ : runtime_->clock(); }
  boost::asio::thread_pool& blocking_pool() override { return runtime_->blocking_pool(); }
  upd::UpdaterSettings updater_settings() const override { return settings; }
  upd::InstallStep& install_step() override { return install; }

  // Returns a copy taken under the lock, a snapshot that later events don't change.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::string> chats() const {
    std::lock_guard lock(mutex_);
    return chats_;
  }

  upd::UpdaterSettings settings;
  RecordingInstall install;
  std::optional<std::chrono::system_clock::time_point> wall;
  std::atomic<int> host_starts{0};
  std::atomic<int> restarts{0};
  std::atomic<int> preparations{0};
  std::optional<std::string> restart_failure;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<std::atomic<bool>>)> prepare;
  std::size_t active_sessions = 0;
  std::function<void(const Event&)> on_emit;
  std::function<void()> on_version;

 private:
  std::filesystem::path data_dir_;
  std::string version_;
  tqv_core::async::Runtime* runtime_;
  tqv_core::async::Clock* clock_;
  // Mutable because the const readers above lock it too.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> chats_;
  std::vector<std::string> closed_;
};

}  // namespace tqv_test
