// The host service's start settings and the commands the application posts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/oneshot.hpp"
#include "host/session_entry.hpp"
#include "records/perm.hpp"

namespace tqv_core::host {

// Read once, when host_main starts; later changes to passwords and the like go through commands.
struct HostConfig {
  std::string signal_url;
  std::string device_key;  // sent in the registration: never logged
  std::string name;
  std::optional<std::string> device_id;
  // A clear password (legacy; the application passes none). Never logged.
  std::optional<std::string> unattended_password;
  // Looked at only when unattended_password is absent. A clear password that is present but empty
  // still takes precedence and leaves the service with no hash.
  std::optional<std::string> unattended_password_hash;  // PHC string
  bool force_relay = false;
};

// The host's own terms of an invitation it issued.
struct InviteTerms {
  // Also the key under which the service stores these terms, so it must be unique among the
  // invitations in force.
  std::string invite_id;
  std::optional<std::uint64_t> session_limit_secs;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  records::Perm perm;
  bool require_accept = false;
};

// Sessions are named by id and not by pointer, because a command waits in the queue and its entry
// may be gone by the time the service task handles it.
struct HostCommand {
  struct Accept {
    std::string session;
    records::Perm perm;
  };
  struct Reject {
    std::string session;
  };
  struct End {
    std::string session;
  };
  // Differs from Accept in that it does not authorise anything: it adjusts the rights of a
  // session, within its invitation if it has one.
  struct SetPermission {
    std::string session;
    records::Perm perm;
  };
  struct Chat {
    std::string session;
    std::string text;
  };
  struct SetPassword {
    std::optional<std::string> password;
  };
  // Takes a finished hash, where SetPassword takes clear text and has the service hash it.
  struct SetPasswordHash {
    std::optional<std::string> hash;
  };
  struct PrepareUpdate {
    std::filesystem::path path;
    // The reply carries no data; its arrival is the whole message.
    async::OneShotSender<std::monostate> reply;
  };
  struct LoadGrace {
    std::filesystem::path path;
  };
  struct AcceptAndRemember {
    std::string session;
    records::Perm perm;
  };
  struct CancelTransfer {
    std::string session;
    std::uint32_t id = 0;
  };
  struct AnswerFileRequest {
    std::string session;
    std::uint32_t id = 0;
    // Defaults to refusal, so an answer built without setting it does not release a file.
    bool allow = false;
  };
  struct SetOwnDeviceFiles {
    bool allow = false;
  };
  struct AddInvite {
    InviteTerms terms;
  };
  struct DisableInputGuard {
    std::string session;
  };
  struct RemoveInvite {
    std::string invite_id;
  };
  struct LoadRemembered {
    std::filesystem::path path;
  };
  // The list is built on the service task and sent back, so the caller never touches the service's
  // own map.
  struct ListRemembered {
    async::OneShotSender<std::vector<RememberedInfo>> reply;
  };
  struct ForgetComputer {
    std::string from_id;
  };
  struct SetOwnDevices {
    bool allow = false;
  };
  // Ends the loop in host_main, which then closes the remaining sessions and stops the signalling
  // client.
  struct Shutdown {};

  using Body = std::variant<Accept, Reject, End, SetPermission, Chat, SetPassword, SetPasswordHash, PrepareUpdate,
                            LoadGrace, AcceptAndRemember, CancelTransfer, AnswerFileRequest, SetOwnDeviceFiles,
                            AddInvite, DisableInputGuard, RemoveInvite, LoadRemembered, ListRemembered,
                            ForgetComputer, SetOwnDevices, Shutdown>;
  Body body;
};

}  // namespace tqv_core::host
