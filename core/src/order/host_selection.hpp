// Selections over the host service's session table and remembered
// computers, and the orders of the remembered-computer lists. They run on
// the host service's task, which alone owns these tables.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/session_entry.hpp"

namespace tqv_core::order {

// Every session id: the sessions to close when the host shuts down.
std::vector<std::string> collect_session_ids(const host::SessionTable& table);

// Ids of the active sessions (state 4): the grace list is built from them.
std::vector<std::string> collect_active_session_ids(const host::SessionTable& table);

// Ids of the sessions of one device, in any state.
std::vector<std::string> collect_device_session_ids(const host::SessionTable& table, std::string_view device_id);

// Removes the listed sessions from the table and yields, in list order, the
// id and inbox of each that was there; ids no longer present are skipped.
std::vector<std::pair<std::string, std::shared_ptr<host::SessionInbox>>> collect_taken_sessions(
    const std::vector<std::string>& ids, host::SessionTable& table);

struct MatchingSession {
  std::string id;
  std::optional<records::Perm> perm;
  std::optional<std::string> peer_key;
};

// The other active sessions of the device whose session says hello.
std::vector<MatchingSession> collect_matching_sessions(const host::SessionTable& table, std::string_view hello_session,
                                                       std::string_view device_id);

struct ExpiredSession {
  std::string id;
  uint8_t state = 0;
};

// Sessions whose answer deadline is at or before now.
std::vector<ExpiredSession> collect_expired_sessions(const host::SessionTable& table,
                                                     std::chrono::steady_clock::time_point now);

// The loaded list as the map of remembered computers; of two records with
// one from_id the later stays.
host::RememberedMap collect_remembered_map(std::vector<state::Trusted> records);

// Each remembered computer without its pub_key.
std::vector<host::RememberedInfo> collect_remembered_list(const host::RememberedMap& remembered);

// A reference to every record, for saving.
std::vector<state::TrustedRef> collect_trusted(const host::RememberedMap& remembered);

// Largest since first; equal values keep their order.
void sort_remembered_newest_first(std::vector<host::RememberedInfo>& list);

// By from_id in byte order (stable).
void sort_trusted(std::vector<state::TrustedRef>& refs);

}  // namespace tqv_core::order
