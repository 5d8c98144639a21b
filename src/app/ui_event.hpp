// The page records the shell writes itself: "host-event" payloads (UiEvent),
// the signalling status and the settings view. Compact JSON, keys in the
// fixed order the pages rely on, absent values as null.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "host/host_event.hpp"
#include "state/app_state.hpp"

namespace farlin_remote_lib {

struct UiEvent {
  using Registered = tqv_core::host::HostEvent::Registered;
  using SignalDisconnected = tqv_core::host::HostEvent::SignalDisconnected;
  struct IncomingRequest {
    std::string session;
    std::string from_id;
    std::string from_name;
    std::optional<std::string> from_alias;
    bool alias_changed_recently = false;
    std::optional<std::string> message;
    std::optional<InviteSummary> via_invite;
  };
  struct SessionStarted {
    std::string session;
    std::string from_name;
    bool trusted = false;
    Perm perm;
    std::string access;
  };
  using PermChanged = tqv_core::host::HostEvent::PermChanged;
  using SessionEnded = tqv_core::host::HostEvent::SessionEnded;
  using Chat = tqv_core::host::HostEvent::Chat;
  using PermissionMissing = tqv_core::host::HostEvent::PermissionMissing;
  using Recording = tqv_core::host::HostEvent::Recording;
  using Transfer = tqv_core::host::HostEvent::Transfer;
  using Wallpaper = tqv_core::host::HostEvent::Wallpaper;
  using SessionLimit = tqv_core::host::HostEvent::SessionLimit;
  using SessionSummary = tqv_core::host::HostEvent::SessionSummary;
  using InputGuardSuspicious = tqv_core::host::HostEvent::InputGuardSuspicious;
  using UpdateAvailable = tqv_core::host::HostEvent::UpdateAvailable;

  using Body = std::variant<Registered, SignalDisconnected, IncomingRequest, SessionStarted, PermChanged, SessionEnded,
                            Chat, PermissionMissing, Recording, Transfer, Wallpaper, SessionLimit, SessionSummary,
                            InputGuardSuspicious, UpdateAvailable>;
  Body body;
};

// Moves every field the page record has; drops the others.
UiEvent convert_host_event(tqv_core::host::HostEvent event);

std::string ui_event_json(const UiEvent& event);
std::string invite_summary_json(const InviteSummary& invite);
std::string perm_json(const Perm& perm);
std::string signal_status_json(const SignalStatus& status);
std::string config_view_json(const ConfigView& view);

}  // namespace farlin_remote_lib
