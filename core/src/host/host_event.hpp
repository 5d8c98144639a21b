// What the host service tells the application, on an unbounded channel. The
// core never serialises these; the application turns them into page events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/session_event.hpp"
#include "records/invite.hpp"
#include "records/perm.hpp"

namespace tqv_core::host {

// Events own their values and do not refer to the service's state, because an entry may be gone
// before the application reads the event: SessionEnded, for one, is sent after the entry has left
// the table.
struct HostEvent {
  struct Registered {
    std::string id;
    std::optional<std::string> alias;
  };
  struct SignalDisconnected {
    std::uint64_t retry_in_secs = 0;
  };
  // Sent by request_consent once the entry is waiting, so an Accept or Reject may follow at once.
  struct IncomingRequest {
    std::string session;
    std::string from_id;
    std::string from_name;
    std::optional<std::string> from_alias;
    bool alias_changed_recently = false;  // the entry's changed_recently
    std::optional<std::string> message;
    // Set when the viewer came through an invitation, so the application can show the request as
    // such.
    std::optional<records::Invite> via_invite;
  };
  struct SessionStarted {
    std::string session;
    std::string from_name;
    std::optional<std::string> account;
    std::string access;  // an access kind
    records::Perm perm;
    bool trusted = false;
    bool own_device = false;
  };
  // Holds the perm as applied, which may be narrower than the one in SetPermission because an
  // invitation limits it.
  struct PermChanged {
    std::string session;
    records::Perm perm;
  };
  // Sent for refusals as well as for closed sessions, so it can arrive for a request that was
  // never authorised. The reason is the detailed one, such as "replaced" or "timeout".
  struct SessionEnded {
    std::string session;
    std::string reason;
  };
  struct Chat {
    std::string session;
    std::string text;
  };
  // Sent at start, once for each permission the platform reports missing, before the signalling
  // client is started.
  struct PermissionMissing {
    std::string kind;
  };
  using Transfer = TransferEvent;
  struct Recording {
    std::string session;
    std::string from_id;
    bool on = false;
  };
  struct Wallpaper {
    std::string session;
    bool hidden = false;
  };
  struct SessionLimit {
    std::string session;
    std::uint64_t left_secs = 0;
  };
  struct SessionSummary {
    std::string session;
    nlohmann::json summary;
  };
  struct InputGuardSuspicious {
    std::string session;
  };
  struct UpdateAvailable {
    std::string version;
  };

  using Body = std::variant<Registered, SignalDisconnected, IncomingRequest, SessionStarted, PermChanged, SessionEnded,
                            Chat, PermissionMissing, Transfer, Recording, Wallpaper, SessionLimit, SessionSummary,
                            InputGuardSuspicious, UpdateAvailable>;
  Body body;
};

}  // namespace tqv_core::host
