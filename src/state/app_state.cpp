/*
 * These helpers build the pages' view of the settings and its notices, pass requests to the host
 * service, count sessions, name credentials and change permissions. They reach shared fields
 * through Guarded callbacks, one lock at a time, and copy out what a later step needs before
 * taking the next lock. A permission change shows the path: the checks first, then the session
 * table, then the host. Calls to the host are skipped when none is set.
 */
#include "state/app_state.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "fs/known_folders.hpp"
#include "identity/identity_file.hpp"
#include "identity/text_util.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib {
namespace {

// The lines of the session commands share the commands' log target.
constexpr std::string_view kCommandLogTarget = "app";

bool is_label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Multiply-then-add with no starting offset (not FNV-1a): the form the
// credential service names of test instances have always had.
std::uint64_t service_hash(std::string_view text) {
  // Unsigned arithmetic wraps at 64 bits, and unsigned char keeps non-ASCII bytes from counting as
  // negative. For "ab" h is 97, then 97 * 0x100000001b3 + 98 = 0x61000000a535.
  std::uint64_t h = 0;
  for (unsigned char b : text) h = h * 0x100000001b3ULL + b;
  return h;
}

bool recent_input(const RemoteInputClock& clock) {
  // An injected clock counts only when both functions are set; with one alone the process-wide
  // stamp is used.
  if (clock.last_input_ms && clock.now_ms) {
    return tqv_core::host::remote_input_within(clock.last_input_ms(), clock.now_ms(), kRemoteInputWindowMs);
  }
  return tqv_core::host::recent_remote_input(kRemoteInputWindowMs);
}

}  // namespace

// The braces fill the fields by position, so their order must follow the struct: input and
// clipboard are both bool, and a swap would still compile.
InviteSummary InviteSummary::of(const tqv_core::records::Invite& invite) {
  return {invite.created_at, invite.session_limit_secs, invite.perm.input, invite.perm.clipboard, invite.note};
}

// trust is built from the member data_dir, as dir has been moved from by then; this relies on
// data_dir being declared before trust.
AppState::AppState(std::filesystem::path dir, config::Config settings)
    : data_dir(std::move(dir)), trust(data_dir), config(std::move(settings)) {}

bool is_test_instance() { return std::getenv("TQV_DATA_DIR") != nullptr; }

std::vector<config::StorageNotice> storage_notices(const AppState& state) {
  std::vector<config::StorageNotice> notices;
  const auto identity_file = identity::identity_path(state.data_dir);
  if (auto failure = config::write_failure(identity_file)) {
    notices.push_back({"id", identity_file.filename().string(), std::string(config::save_reason(*failure)), *failure});
  }
  // The trust store records a key error only while installation_key runs, so a call before that
  // shows no key notice.
  if (auto error = state.trust.installation_key_error()) notices.push_back(config::key_notice(*error));
  const auto config_file = state.data_dir / config::kConfigFileName;
  if (auto failure = config::write_failure(config_file)) {
    notices.push_back({"settings", config_file.filename().string(), std::string(config::save_reason(*failure)), *failure});
  }
  return notices;
}

ConfigView config_view(const AppState& state) {
  ConfigView view = state.config.with([](const config::Config& c) {
    ConfigView v;
    v.device_id = c.device_id;
    v.name = c.name;
    v.has_password = c.unattended_password_hash.has_value();
    v.signal_url = c.signal_url;
    v.force_relay = c.force_relay;
    v.scam_warning_seen = c.scam_warning_seen;
    v.autostart = c.autostart;
    v.allow_own_devices = c.allow_own_devices;
    v.allow_own_device_files = c.allow_own_device_files;
    return v;
  });
  view.signal_url_in_use = state.effective_signal_url.copy();
  view.mock = false;
  view.autostart_available = !is_test_instance();
  view.notices = storage_notices(state);
  return view;
}

std::expected<void, std::string> save_config(AppState& state) {
  // The lock is held for the whole save, so no other thread changes the settings meanwhile. A call
  // from inside config.with would lock the same std::mutex twice.
  return state.config.with([&](const config::Config& c) { return c.save(state.data_dir); });
}

void host_shutdown(AppState& state) {
  state.host.with([](const auto& host) {
    if (host) host->post(tqv_core::host::HostCommand::Shutdown{});
  });
}

void host_end_session(AppState& state, const std::string& session) {
  state.host.with([&](const auto& host) {
    if (host) host->end_session(session);
  });
}

void host_answer_file_request(AppState& state, const std::string& session, std::uint32_t request_id) {
  state.host.with([&](const auto& host) {
    if (host) host->answer_file_request(session, request_id, true);
  });
}

void send_to_all_sessions(AppState& state, const std::string& text) {
  // The ids are copied out so that the sessions lock is free before the host lock is taken. A
  // session may end in between, so the host can be given an id that is no longer active.
  auto ids = state.sessions.with([](const auto& sessions) {
    std::vector<std::string> active;
    for (const auto& [id, info] : sessions) {
      if (info.active) active.push_back(id);
    }
    return active;
  });
  state.host.with([&](const auto& host) {
    if (!host) return;
    for (const auto& id : ids) host->send_chat(id, text);
  });
}

trust::HostVerifyResult run_host_verify(AppState& state, std::string_view target, std::string_view session,
                                        std::string_view answer, const nlohmann::json* signature,
                                        const std::optional<std::string>& server_key) {
  return state.trust.verify_host(target, session, answer, signature, server_key);
}

std::size_t count_active_sessions(AppState& state, const std::vector<std::string>& open_window_labels) {
  std::size_t n = state.sessions.with([](const auto& sessions) {
    std::size_t active = 0;
    for (const auto& [id, info] : sessions) active += info.active ? 1 : 0;
    return active;
  });
  for (const auto& label : open_window_labels) {
    if (label.size() >= 7 && label.starts_with("viewer-")) ++n;
  }
  return n;
}

// Other characters are dropped, not replaced: prefix "viewer" and id "a.b/1" give "viewer-ab1".
std::string sanitize_label(std::string_view prefix, std::string_view id) {
  std::string kept;
  for (char c : id) {
    if (is_label_char(c)) kept.push_back(c);
  }
  return fmt::format("{}-{}", prefix, kept);
}

std::string secret_service_name() {
  const char* dir = std::getenv("TQV_DATA_DIR");
  const std::string id(tqv_core::fs::kAppIdentifier);
  if (!dir || !tqv_crypto::identity::is_valid_utf8(dir)) return id;
  // The hash is padded with zeros to a fixed width: the value "ab" gives the ending
  // ".test-000061000000a535".
  return fmt::format("{}.test-{:016x}", id, service_hash(dir));
}

std::expected<SecretEntry, std::string> secret_entry(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::unexpected(std::string("err.unknown"));
  for (char c : name) {
    // is_label_char lets "-" through for labels, so it is ruled out here: "api_key" passes,
    // "api-key" does not.
    if (!is_label_char(c) || c == '-') return std::unexpected(std::string("err.unknown"));
  }
  return SecretEntry{secret_service_name(), std::string(name)};
}

std::expected<Perm, std::string> set_permission_impl(AppState& state, const std::string& session,
                                                     std::string_view name, bool value, bool confirmed,
                                                     const RemoteInputClock& clock) {
  // Both checks concern grants alone; taking a permission away needs no confirmation and goes
  // through even right after remote input.
  if (value && !confirmed) return std::unexpected(std::string("perm.need_confirm"));
  if (value && recent_input(clock)) {
    TQV_WARN(kCommandLogTarget, "sesja {}: nadanie {} odrzucone - zdalne wejście", session, name);
    return std::unexpected(std::string("perm.remote_input"));
  }
  // Lookup and change share one lock, so the entry cannot vanish in between. A session without
  // permissions yet answers "perm.unknown", as an unknown name does; both leave the table as it
  // was.
  auto changed = state.sessions.with([&](auto& sessions) -> std::expected<Perm, std::string> {
    auto it = sessions.find(session);
    if (it == sessions.end()) return std::unexpected(std::string("err.not_found"));
    if (!it->second.perm) return std::unexpected(std::string("perm.unknown"));
    Perm& perm = *it->second.perm;
    if (name == "input") perm.input = value;
    else if (name == "clipboard") perm.clipboard = value;
    else if (name == "files") perm.files = value;
    else if (name == "files_from_host") perm.files_from_host = value;
    else return std::unexpected(std::string("perm.unknown"));
    return perm;
  });
  if (!changed) return changed;
  TQV_INFO(kCommandLogTarget, "sesja {}: uprawnienie {} = {}", session, name, value ? "true" : "false");
  // The host gets the whole set as copied after the change, once the sessions lock is free.
  // Without a host the change in the table stands and is still returned.
  state.host.with([&](const auto& host) {
    if (host) host->set_permission(session, *changed);
  });
  return changed;
}

}  // namespace farlin_remote_lib
