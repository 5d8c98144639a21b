// The application's one shared state and the small helpers that work on it.
// Built once by the setup step; commands, the host start, the host-event
// bridge, the test hooks and the update job reach it from the GUI thread
// and from the runtime's threads. Every field but the first two sits behind
// a lock of its own, and no helper holds two of them at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/save_error.hpp"
#include "host/host_handle.hpp"
#include "records/invite.hpp"
#include "records/perm.hpp"
#include "state/guarded.hpp"
#include "trust/trust_store.hpp"

namespace farlin_remote_lib {

inline constexpr std::string_view kLogTarget = "farlin_remote_lib";

using Perm = tqv_core::records::Perm;

// The invitation facts the pages see.
struct InviteSummary {
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> session_limit_secs;
  bool input = false;
  bool clipboard = false;
  std::string note;

  static InviteSummary of(const tqv_core::records::Invite& invite);
  bool operator==(const InviteSummary&) const = default;
};

// A host session as the pages see it.
struct SessionInfo {
  std::optional<InviteSummary> via_invite;
  std::string session;
  std::string from_id;  // empty for an entry made at session start
  std::string from_name;
  std::optional<std::string> from_alias;
  std::optional<std::string> message;
  std::optional<std::string> access;  // none until the session started
  std::optional<Perm> perm;           // none until the session started
  bool alias_changed_recently = false;
  bool active = false;  // false while the request waits

  bool operator==(const SessionInfo&) const = default;
};

struct SignalStatus {
  enum class State { Connecting, Online, Offline };
  State state = State::Connecting;
  std::string id;                    // Online
  std::optional<std::string> alias;  // Online
  std::uint64_t retry_in_secs = 0;   // Offline

  static SignalStatus connecting() { return {}; }
  static SignalStatus online(std::string id, std::optional<std::string> alias) {
    return {State::Online, std::move(id), std::move(alias), 0};
  }
  static SignalStatus offline(std::uint64_t retry_in_secs) { return {State::Offline, {}, std::nullopt, retry_in_secs}; }
  bool operator==(const SignalStatus&) const = default;
};

// The settings as the pages see them.
struct ConfigView {
  std::optional<std::string> device_id;
  std::string name;
  bool has_password = false;
  std::string signal_url;         // the stored one, not the one in use
  std::string signal_url_in_use;  // the host's address of the moment ("" before its start)
  bool force_relay = false;
  bool scam_warning_seen = false;
  bool mock = false;
  bool autostart = false;
  bool autostart_available = false;
  bool allow_own_devices = false;
  bool allow_own_device_files = false;
  // Files whose trouble the main window shows; empty when all is well.
  std::vector<config::StorageNotice> notices;

  bool operator==(const ConfigView&) const = default;
};

class AppState {
 public:
  // The trust store is made from the data directory; no file is touched.
  AppState(std::filesystem::path data_dir, config::Config config);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  trust::TrustStore trust;  // guards itself
  Guarded<config::Config> config;
  Guarded<std::optional<tqv_core::host::HostHandle>> host;
  Guarded<SignalStatus> status;
  Guarded<std::map<std::string, SessionInfo>> sessions;
  Guarded<std::map<std::string, std::string>> viewer_passwords;  // window label -> password
  Guarded<std::map<std::string, std::string>> viewer_messages;   // window label -> message
  Guarded<std::string> effective_signal_url;
  // The public STUN server of the viewer pages, the one the host's sessions
  // get as well; empty: none.
  Guarded<std::string> stun_url{tqv_core::host::HostDeps{}.stun_url};
};

// A test instance (TQV_DATA_DIR present, any value) keeps its data apart,
// never touches background start and has its own credential service.
bool is_test_instance();

ConfigView config_view(const AppState& state);
// What config_view shows as notices: a device ID or key that is temporary
// (with the cause), a settings change that was not written.
std::vector<config::StorageNotice> storage_notices(const AppState& state);

// Saves the settings under the config lock (callers release it first). The
// outcome is returned so that a command can answer an error; the failure is
// logged either way.
std::expected<void, std::string> save_config(AppState& state);

// Host commands; each does nothing when no host service runs.
void host_shutdown(AppState& state);
void host_end_session(AppState& state, const std::string& session);
void host_answer_file_request(AppState& state, const std::string& session, std::uint32_t request_id);
// A chat message to every active session, in the table's order.
void send_to_all_sessions(AppState& state, const std::string& text);

trust::HostVerifyResult run_host_verify(AppState& state, std::string_view target, std::string_view session,
                                        std::string_view answer, const nlohmann::json* signature,
                                        const std::optional<std::string>& server_key);

// Active host sessions plus open viewer windows; the labels of the open
// windows come from the shell.
std::size_t count_active_sessions(AppState& state, const std::vector<std::string>& open_window_labels);

// "<prefix>-" and the id's ASCII letters, digits, "-" and "_".
std::string sanitize_label(std::string_view prefix, std::string_view id);

// Where a secret of the pages is kept: the credential service and account.
struct SecretEntry {
  std::string service;
  std::string account;
  bool operator==(const SecretEntry&) const = default;
};
// "app.farlin.remote", or in a test instance with a UTF-8 TQV_DATA_DIR the
// identifier, ".test-" and 16 hex digits of the value's hash.
std::string secret_service_name();
// The name must be 1 to 64 bytes of A-Z, a-z, 0-9 and "_"; else "err.unknown".
std::expected<SecretEntry, std::string> secret_entry(std::string_view name);

// When remote input was last injected, against which clock; none: the
// process-wide stamp of the input path and the system clock.
struct RemoteInputClock {
  std::function<std::uint64_t()> last_input_ms;  // 0: never
  std::function<std::optional<std::uint64_t>()> now_ms;  // none: before 1970
};
inline constexpr std::uint64_t kRemoteInputWindowMs = 2500;

// Changes one permission ("input", "clipboard", "files", "files_from_host")
// of a started session and tells the host service. Error keys:
// "perm.need_confirm", "perm.remote_input", "err.not_found", "perm.unknown".
std::expected<Perm, std::string> set_permission_impl(AppState& state, const std::string& session,
                                                     std::string_view name, bool value, bool confirmed,
                                                     const RemoteInputClock& clock = {});

}  // namespace farlin_remote_lib
