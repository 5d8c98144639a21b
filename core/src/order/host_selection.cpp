/*
 * Copies ids and small records out of the host service's tables, so a caller can go on to change a
 * table without holding an iterator into it. A list of ids can be handed to
 * collect_taken_sessions, the one function here that changes the session table. Loaded records
 * become a map, which then yields either a list of infos or references for saving. The collectors
 * follow the map's iteration, so the two sort functions supply the fixed orders.
 */
#include "order/host_selection.hpp"

#include <algorithm>

#include "order/compare.hpp"

namespace tqv_core::order {

std::vector<std::string> collect_session_ids(const host::SessionTable& table) {
  std::vector<std::string> ids;
  ids.reserve(table.size());
  for (const auto& [id, entry] : table) ids.push_back(id);
  return ids;
}

std::vector<std::string> collect_active_session_ids(const host::SessionTable& table) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : table) {
    if (entry.state == host::kSessionActive) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> collect_device_session_ids(const host::SessionTable& table, std::string_view device_id) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : table) {
    if (entry.peer_id == device_id) ids.push_back(id);
  }
  return ids;
}

std::vector<std::pair<std::string, std::shared_ptr<host::SessionInbox>>> collect_taken_sessions(
    const std::vector<std::string>& ids, host::SessionTable& table) {
  std::vector<std::pair<std::string, std::shared_ptr<host::SessionInbox>>> taken;
  for (const auto& id : ids) {
    // extract unlinks the node without destroying the entry, so the inbox can be moved out; the
    // rest of the entry dies with the node at the end of the pass.
    auto node = table.extract(id);
    // Also covers an id listed twice: the first pass took the entry, so the second finds nothing.
    if (node.empty()) continue;
    taken.emplace_back(id, std::move(node.mapped().inbox));
  }
  return taken;
}

std::vector<MatchingSession> collect_matching_sessions(const host::SessionTable& table, std::string_view hello_session,
                                                       std::string_view device_id) {
  std::vector<MatchingSession> out;
  for (const auto& [id, entry] : table) {
    // Perm and key are not compared here; they travel with the id for the caller to judge.
    if (id == hello_session || entry.peer_id != device_id || entry.state != host::kSessionActive) continue;
    out.push_back(MatchingSession{id, entry.perm, entry.peer_key});
  }
  return out;
}

std::vector<ExpiredSession> collect_expired_sessions(const host::SessionTable& table,
                                                     std::chrono::steady_clock::time_point now) {
  std::vector<ExpiredSession> out;
  for (const auto& [id, entry] : table) {
    // A session without a deadline is never reported, whatever its state.
    if (entry.answer_deadline && *entry.answer_deadline <= now) out.push_back(ExpiredSession{id, entry.state});
  }
  return out;
}

host::RememberedMap collect_remembered_map(std::vector<state::Trusted> records) {
  host::RememberedMap map;
  map.reserve(records.size());
  for (auto& t : records) {
    // The key needs its own copy because the record holding from_id is moved into the map next.
    std::string key = t.from_id;
    // insert_or_assign overwrites, which lets the later record win; emplace would keep the earlier
    // one.
    map.insert_or_assign(std::move(key), std::move(t));
  }
  return map;
}

std::vector<host::RememberedInfo> collect_remembered_list(const host::RememberedMap& remembered) {
  std::vector<host::RememberedInfo> list;
  list.reserve(remembered.size());
  for (const auto& [from_id, t] : remembered) list.push_back(host::RememberedInfo{t.from_id, t.name, t.alias, t.perm, t.since});
  return list;
}

// The references point at records inside the map, so the list must not outlive the map or the
// removal of a record.
std::vector<state::TrustedRef> collect_trusted(const host::RememberedMap& remembered) {
  std::vector<state::TrustedRef> refs;
  refs.reserve(remembered.size());
  for (const auto& [from_id, t] : remembered) refs.emplace_back(t);
  return refs;
}

void sort_remembered_newest_first(std::vector<host::RememberedInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.since > b.since; });
}

void sort_trusted(std::vector<state::TrustedRef>& refs) {
  // Reorders the references alone; the records stay where they are in the map.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const state::Trusted& a, const state::Trusted& b) { return bytes_less(a.from_id, b.from_id); });
}

}  // namespace tqv_core::order
