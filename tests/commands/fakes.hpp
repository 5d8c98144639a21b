// Stand-ins for the commands' services: an in-memory credential store that
// can be told to fail like a missing Secret Service, and a launcher and file
// manager that only record what they were asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/services.hpp"

namespace tqv_test {

using farlin_remote_lib::SecretEntry;

class MemoryCredentialStore final : public farlin_remote_lib::commands::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(const SecretEntry& e) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure()) return std::unexpected(*f);
    auto it = items_.find({e.service, e.account});
    if (it == items_.end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set(const SecretEntry& e, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure()) return std::unexpected(*f);
    items_[{e.service, e.account}] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(const SecretEntry& e) override {
    std::lock_guard lock(mutex_);
    if (auto f = failure()) return std::unexpected(*f);
    items_.erase({e.service, e.account});
    return {};
  }

  // Every later call fails with this text (none: works again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(text);
  }
  // Every later call throws: a fault of ours, as far as the caller knows.
  void throw_on_use(bool on) {
    std::lock_guard lock(mutex_);
    throw_ = on;
  }
  std::map<std::pair<std::string, std::string>, std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::optional<std::string> failure() const {
    if (throw_) throw std::runtime_error("credential store fault");
    return fail_;
  }
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> fail_;
  bool throw_ = false;
};

class RecordingLauncher final : public farlin_remote_lib::commands::Launcher {
 public:
  explicit RecordingLauncher(std::function<void(const std::vector<std::string>&)> seen = {}) : seen_(std::move(seen)) {}
  std::expected<void, std::string> launch(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    launched.push_back(argv);
    if (seen_) seen_(argv);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::vector<std::vector<std::string>> launched;
  std::optional<std::string> fail;

 private:
  std::mutex mutex_;
  std::function<void(const std::vector<std::string>&)> seen_;
};

class RecordingFileManager final : public farlin_remote_lib::commands::FileManager {
 public:
  explicit RecordingFileManager(bool owned, std::function<void(const std::vector<std::string>&)> seen = {})
      : owned_(owned), seen_(std::move(seen)) {}
  bool available() override { return owned_; }
  std::expected<void, std::string> show_folders(const std::vector<std::string>& uris) override {
    std::lock_guard lock(mutex_);
    shown.push_back(uris);
    if (seen_) seen_(uris);
    return {};
  }
  std::vector<std::vector<std::string>> shown;

 private:
  std::mutex mutex_;
  bool owned_;
  std::function<void(const std::vector<std::string>&)> seen_;
};

// The windows are labels; jobs posted to the GUI thread run at once.
class LabelShell final : public farlin_remote_lib::Shell {
 public:
  bool post(std::function<void()> job) override {
    job();
    return true;
  }
  void open_accept_window(const std::string&, bool) override {}
  std::expected<void, std::string> open_viewer_window(const farlin_remote_lib::shell::ViewerRequest&) override {
    return {};
  }
  void emit_all(const std::string&, const std::string&) override {}
  void set_main_title(const std::string&) override {}
  void hide_main() override {}
};

}  // namespace tqv_test
