// What the commands reach beyond the application state: the credential
// store, the program launcher and the desktop's file manager, each a small
// interface whose real implementation is chosen in one place
// (system_services.cpp), plus the seams the tests replace.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "clipx/clipx.hpp"
#include "platform/clipboard_provider.hpp"
#include "state/app_state.hpp"

namespace farlin_remote_lib::commands {

// Secrets of the pages, one per (service, account). Calls may block (D-Bus,
// an unlock prompt): never on the GUI thread, and each gives up within its
// own limit with an error.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when there is no such entry.
  virtual std::expected<std::optional<std::string>, std::string> get(const SecretEntry& entry) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, std::string> set(const SecretEntry& entry, std::string_view secret) = 0;
  // A missing entry counts as deleted.
  virtual std::expected<void, std::string> remove(const SecretEntry& entry) = 0;
  // The program is ending: calls still waiting end at once with an error,
  // later ones fail straight away.
  virtual void close() {}
};

// Starts a program and does not wait for it. argv[0] is an absolute path.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<void, std::string> launch(const std::vector<std::string>& argv) = 0;
};

// The desktop's file manager on the session bus (org.freedesktop.FileManager1).
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Whether the bus name has an owner now.
  virtual bool available() = 0;
  virtual std::expected<void, std::string> show_folders(const std::vector<std::string>& uris) = 0;
};

struct Services {
  std::shared_ptr<CredentialStore> secrets;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<FileManager> file_manager;
  // The host restart of set_config; none: start_host.
  std::function<void(App&)> restart_host;
  // When remote input was last injected; none: the process-wide stamp.
  RemoteInputClock input_clock;
  // Labels of the open windows; called on the thread of the call.
  std::function<std::vector<std::string>()> window_labels;
  // The unattended-access hash of a password; none: Argon2id. A failure
  // gives none.
  std::function<std::optional<std::string>(std::string_view)> hash_password;
  // This computer's clipboard, the same one the host core uses; none: an
  // in-memory clipboard (made by the dispatcher).
  std::shared_ptr<tqv_core::platform::ClipboardProvider> clipboard;
  // The transfer state of each viewer window; none: made by the dispatcher.
  std::shared_ptr<clipx::ClipXWindows> clipx;
};

// The libsecret store, the detached launcher and the file manager on D-Bus.
Services system_services();

// Absolute path of a tool in the system's program folders (the first of
// /usr/local/bin, /usr/bin, /bin that holds it); /usr/bin/<name> when none.
std::string tool_path(std::string_view name);

}  // namespace farlin_remote_lib::commands
