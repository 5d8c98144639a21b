// Remembered computers: viewers the local user chose to let in again
// without asking, while they present the same device key.
#include "host/host_service.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "order/host_selection.hpp"
#include "state/remembered_file.hpp"

namespace tqv_core::host {

namespace {
// Keeps the table of remembered viewers in step with its file. Loading fills the table and decides
// whether saving is allowed at all; accepting or forgetting a computer changes the table first and
// then writes it out whole. Loading has to come first, since it replaces the table and sets the
// path that saving needs.
constexpr std::string_view kTarget = "tqv_core::host";
}

void save_remembered(const HostService& s) {
  if (!s.remembered_path) return;
  auto refs = order::collect_trusted(s.remembered);
  order::sort_trusted(refs);
  if (auto r = state::save_remembered_file(*s.remembered_path, refs); !r)
    TQV_WARN(kTarget, "zapis zapamietanych komputerow: {}", s.remembered_path->string());
}

void accept_and_remember(HostService& s, const std::string& session, const records::Perm& perm) {
  if (auto it = s.sessions.find(session); it != s.sessions.end()) {
    const SessionEntry& e = it->second;
    // A session that came by invite, or whose key was not confirmed, leaves no record here, yet
    // the Accept below still goes out.
    if (!e.invite && e.peer_key) {
      state::Trusted t{e.peer_id, e.from_name, e.from_alias, perm, s.unix_now_secs(), e.peer_key};
      TQV_INFO(kTarget, "zapamietany komputer {} ({})", log::outside_text(t.from_id), log::outside_text(t.name));
      // Copied first, because t gives up its strings in the same call that needs the key.
      std::string key = t.from_id;
      s.remembered.insert_or_assign(std::move(key), std::move(t));
      save_remembered(s);
    }
  }
  handle_host_command(s, HostCommand{HostCommand::Accept{session, perm}});
}

void load_remembered(HostService& s, const std::filesystem::path& path) {
  auto loaded = state::load_remembered_file(path);
  // A damaged file that could not be set aside must not be overwritten.
  s.remembered_path = loaded.may_save ? std::optional(path) : std::nullopt;
  s.remembered = order::collect_remembered_map(std::move(loaded.records));
  TQV_INFO(kTarget, "zapamietane komputery: {}", s.remembered.size());
}

std::vector<RememberedInfo> list_remembered(const HostService& s) {
  auto list = order::collect_remembered_list(s.remembered);
  order::sort_remembered_newest_first(list);
  return list;
}

void forget_computer(HostService& s, const std::string& from_id) {
  if (s.remembered.erase(from_id) > 0) {
    save_remembered(s);
    TQV_INFO(kTarget, "odwolano zapamietanie {}", log::outside_text(from_id));
  }
  s.recent_sessions.erase(from_id);
  // The ids are gathered before anything is closed, because close_session may change the table;
  // each is looked up again for the same reason.
  for (const auto& id : order::collect_device_session_ids(s.sessions, from_id)) {
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) continue;
    it->second.perm.reset();  // not remembered for a reconnect
    close_session(s, id, "closed", "revoked");
  }
}

}  // namespace tqv_core::host
