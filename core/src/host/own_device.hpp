// Whether a viewer counts as one of the local user's own devices.
#pragma once

#include "host/host_service.hpp"

namespace tqv_core::host {

// The server's same-account word is not enough on its own: the viewer must
// also have shown the key that the session confirmed through the
// connection binding, or a forged flag would open the computer with every
// permission.
inline bool is_own_device(const HostService& s, const SessionEntry& e) {
  return e.same_account && s.allow_own_devices && !e.changed_recently && e.peer_key.has_value();
}

}  // namespace tqv_core::host
