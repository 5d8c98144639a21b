// The host service's records that the ordering and selection helpers read:
// its session table and its remembered computers. The host service grows
// SessionEntry with the rest of its per-session state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "records/perm.hpp"
#include "state/trusted.hpp"

namespace tqv_core::host {

// The sending side of a session's inbox, defined with the session's
// messages; the table only holds and hands it on.
class SessionInbox;

inline constexpr uint8_t kSessionWaiting = 3;  // the local user has not answered yet
inline constexpr uint8_t kSessionActive = 4;

struct SessionEntry {
  std::string peer_id;                    // the viewer's device id
  std::optional<std::string> peer_key;    // from_pub as the connection request carried it
  std::optional<records::Perm> perm;      // none until the session is authorised
  uint8_t state = 0;
  // Now + 60 s when the local user is asked; the tick times the session out at it.
  std::optional<std::chrono::steady_clock::time_point> answer_deadline;
  std::shared_ptr<SessionInbox> inbox;
};

// Keyed by session id.
using SessionTable = std::unordered_map<std::string, SessionEntry>;

// Remembered computers keyed by from_id.
using RememberedMap = std::unordered_map<std::string, state::Trusted>;

// One remembered computer as the host lists it: its record without pub_key.
struct RememberedInfo {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;
  records::Perm perm;
  uint64_t since = 0;

  bool operator==(const RememberedInfo&) const = default;
};

}  // namespace tqv_core::host
