// The host service's records of its session table and its remembered
// computers. Only the host service task touches them, so they hold no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "records/invite.hpp"
#include "records/perm.hpp"
#include "state/trusted.hpp"

namespace tqv_crypto::pake {
class PakeHostState;
}

namespace tqv_core::host {

using Instant = std::chrono::steady_clock::time_point;

// The sending side of a session's inbox (session_inbox.hpp); the table only
// holds and hands it on.
class SessionInbox;

// Where the consent of an entry stands.
inline constexpr uint8_t kSessionPending = 0;  // no decision yet (maybe with a preset)
inline constexpr uint8_t kSessionWaiting = 3;  // the local user has been asked
inline constexpr uint8_t kSessionActive = 4;   // authorised

struct SessionEntry {
  std::string peer_id;                  // the viewer's from_id
  // The viewer's key as the session confirmed it through the connection
  // binding; none until the viewer's hello, and none when nothing verified.
  std::optional<std::string> peer_key;
  std::optional<records::Perm> perm;    // none until the session is authorised
  uint8_t state = kSessionPending;
  // The next step's deadline: the hello (30 s after the request) or the local
  // user's answer (60 s after asking); none once authorised.
  std::optional<Instant> answer_deadline;
  std::shared_ptr<SessionInbox> inbox;

  std::optional<records::Invite> invite = {};  // as narrowed by the host's own terms
  // The host half of a key exchange that waits for the viewer's answer.
  std::shared_ptr<tqv_crypto::pake::PakeHostState> pake_state = {};
  std::string from_name = {};
  std::optional<std::string> from_alias = {};
  std::optional<std::string> message = {};
  std::optional<std::string> account = {};
  std::optional<Instant> limit_deadline = {};
  bool limit_warned = false;
  // Pending only: the local user accepted before the hello arrived.
  std::optional<records::Perm> preset = {};
  // An access kind fixed before authorisation: "unattended" or "reconnect".
  std::optional<std::string> kind = {};
  bool changed_recently = false;  // blocks every automatic consent
  bool same_account = false;      // the server's word, not a proof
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

// A viewer that may come back within 120 s without a new acceptance.
struct RecentSession {
  Instant ended_at;
  records::Perm perm;
  std::optional<std::string> viewer_key;
};

}  // namespace tqv_core::host
