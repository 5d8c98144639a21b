// The state of the host service and the handlers that work on it. Only the
// host service task calls them, one at a time, so nothing here is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/clock.hpp"
#include "async/queue.hpp"
#include "auth/unattended_auth.hpp"
#include "host/consent_decision.hpp"
#include "host/host_command.hpp"
#include "host/host_event.hpp"
#include "host/session_entry.hpp"
#include "host/session_event.hpp"
#include "host/session_starter.hpp"
#include "platform/platform.hpp"
#include "records/signal_msg.hpp"
#include "signal/signal_client.hpp"

namespace tqv_core::host {

inline constexpr auto kReconnectWindow = std::chrono::seconds(120);
inline constexpr auto kHelloTimeout = std::chrono::seconds(30);
inline constexpr auto kAnswerTimeout = std::chrono::seconds(60);
inline constexpr auto kLimitWarning = std::chrono::seconds(60);
inline constexpr auto kPasswordLock = std::chrono::seconds(300);
inline constexpr uint32_t kPeerFailuresToLock = 3;
inline constexpr std::size_t kGlobalFailuresToLock = 10;
inline constexpr uint64_t kKeyChangeWindowSecs = 604800;

struct HostService {
  auth::UnattendedAuth auth;
  std::vector<std::string> ice_servers;
  std::optional<records::TurnInfo> turn;
  std::optional<std::filesystem::path> remembered_path;
  RememberedMap remembered;
  std::shared_ptr<const tqv_crypto::identity::IdentityKey> identity;
  platform::PlatformPtr platform;
  SessionTable sessions;
  std::unordered_map<std::string, InviteTerms> invites;
  std::unordered_map<std::string, RecentSession> recent_sessions;
  async::QueueSender<HostEvent> host_events;
  async::QueueSender<records::SignalOut> signal_out;
  async::QueueSender<SessionEvent> session_events;
  bool force_relay = false;
  bool allow_own_devices = false;
  bool allow_own_device_files = false;

  // Seams: the monotonic clock of every deadline, the Unix clock of the
  // stored records, the executor of detached helpers and the session start.
  std::shared_ptr<async::Clock> clock;
  std::function<uint64_t()> unix_now;
  boost::asio::any_io_executor executor;
  std::shared_ptr<SessionStarter> starter;

  Instant now() const { return clock->now(); }
  uint64_t unix_now_secs() const { return unix_now(); }
};

// Part of the task loop: one command (never Shutdown).
void handle_host_command(HostService& s, HostCommand command);
void handle_signal_event(HostService& s, signal::SignalEvent event);
void handle_session_event(HostService& s, SessionEvent event);
void host_tick(HostService& s, Instant now);

// Remembered computers, update grace and the hand-over.
void accept_and_remember(HostService& s, const std::string& session, const records::Perm& perm);
void load_remembered(HostService& s, const std::filesystem::path& path);
std::vector<RememberedInfo> list_remembered(const HostService& s);
void forget_computer(HostService& s, const std::string& from_id);
void save_remembered(const HostService& s);
void prepare_update(HostService& s, const std::filesystem::path& path, async::OneShotSender<std::monostate> reply);
void load_grace(HostService& s, const std::filesystem::path& path);

// Session entries and consent.
records::Invite check_invite(const HostService& s, records::Invite invite);
void remember_recent_session(HostService& s, const SessionEntry& entry);
void handle_hello(HostService& s, const std::string& session, ConsentDecision decision);
void request_consent(HostService& s, const std::string& session, const std::string& from_id,
                     const std::string& from_name, ConsentDecision decision, std::optional<records::Perm> preset,
                     bool trusted);
void deny_session(HostService& s, const std::string& session, const std::string& reason);
void close_session(HostService& s, const std::string& session, const std::string& bye_reason,
                   const std::string& app_reason, bool host_stopping = false);
void authorize_session(HostService& s, const std::string& session, records::Perm perm, bool trusted);
void emit_host_event(HostService& s, HostEvent::Body event);
void post_to_inbox(const SessionEntry& entry, session::SessionMsg::Body msg);
void send_bye(HostService& s, const std::string& session, const std::string& reason);

// Whether a version text from the server may be shown: 1 to 32 bytes of
// ASCII letters, digits, "+", "-" and ".", starting with a digit.
bool valid_update_version(std::string_view version);

}  // namespace tqv_core::host
