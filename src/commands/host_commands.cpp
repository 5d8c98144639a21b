// The commands with which the pages steer the host side: answers to a
// request, session ends, permissions, chat, transfers, the input guard and
// what the application knows of a session. Every log line has the target
// "app"; every refusal comes before the first change.
#include <fmt/format.h>

#include "app/ui_event.hpp"
#include "commands/bodies.hpp"
#include "host/host_handle.hpp"
#include "log/log.hpp"

namespace farlin_remote_lib::commands {
namespace {

constexpr std::string_view kTarget = "app";
constexpr std::size_t kDebugLogChars = 500;

bool remote_input_recent(const Services& env) {
  const RemoteInputClock& clock = env.input_clock;
  if (clock.last_input_ms && clock.now_ms) {
    return tqv_core::host::remote_input_within(clock.last_input_ms(), clock.now_ms(), kRemoteInputWindowMs);
  }
  return tqv_core::host::recent_remote_input(kRemoteInputWindowMs);
}

// Runs f with the host handle when a host service runs.
template <typename F>
void with_host(AppState& st, F&& f) {
  st.host.with([&](const std::optional<tqv_core::host::HostHandle>& host) {
    if (host) f(*host);
  });
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

Outcome end_cmd(AppState& st, std::string session) {
  with_host(st, [&](const auto& host) { host.end_session(session); });
  return Answer::null();
}

Outcome accept_cmd(Services& env, AppState& st, std::string session, Perm perm) {
  if (remote_input_recent(env)) {
    TQV_WARN(kTarget, "sesja {}: akceptacja odrzucona - zdalne wejście", session);
    return fail("perm.remote_input");
  }
  const bool first = st.config.with([](config::Config& c) { return !std::exchange(c.scam_warning_seen, true); });
  if (first) {
    // The user did consent: a settings file that cannot be written does not
    // undo that, it only means the warning may show once more next time.
    if (auto saved = save_config(st); !saved) {
      TQV_WARN(kTarget, "sesja {}: ostrzeżenie przed oszustwem nie zapisane: {}", session, saved.error());
    }
  }
  st.sessions.with([&](auto& sessions) {
    auto it = sessions.find(session);
    if (it == sessions.end()) return;
    it->second.perm = perm;
    it->second.access = "attended";
  });
  with_host(st, [&](const auto& host) { host.accept(session, perm); });
  return Answer::null();
}

Outcome reject_cmd(AppState& st, std::string session) {
  with_host(st, [&](const auto& host) { host.reject(session); });
  return Answer::null();
}

Outcome send_chat_cmd(AppState& st, std::string session, std::string text) {
  with_host(st, [&](const auto& host) { host.send_chat(session, text); });
  return Answer::null();
}

Outcome debug_log_cmd(std::string window, std::string msg) {
  // The log sink escapes line breaks and controls, so a page cannot forge a
  // line of its own.
  TQV_INFO(kTarget, "[{}] {}", window, first_chars(msg, kDebugLogChars));
  return Answer::null();
}

Outcome get_session_cmd(AppState& st, std::string session) {
  auto info = st.sessions.with([&](const auto& sessions) -> std::optional<SessionInfo> {
    auto it = sessions.find(session);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  });
  return info ? Answer::json(session_info_json(*info)) : Answer::null();
}

Outcome set_permission_cmd(Services& env, AppState& st, std::string session, std::string name, bool value,
                           bool confirmed) {
  auto perm = set_permission_impl(st, session, name, value, confirmed, env.input_clock);
  if (!perm) return fail(perm.error());
  return Answer::json(perm_json(*perm));
}

Outcome disable_input_guard_cmd(Services& env, AppState& st, std::string session) {
  if (remote_input_recent(env)) return fail("perm.remote_input");
  TQV_WARN(kTarget, "sesja {}: ochrona okien wyłączona przez użytkownika", session);
  with_host(st, [&](const auto& host) { host.disable_input_guard(session); });
  return Answer::null();
}

Outcome cancel_transfer_cmd(AppState& st, std::string session, std::uint32_t id) {
  TQV_INFO(kTarget, "sesja {}: transfer {} przerwany przez użytkownika", session, id);
  with_host(st, [&](const auto& host) { host.cancel_transfer(session, id); });
  return Answer::null();
}

Outcome answer_file_request_cmd(Services& env, AppState& st, std::string session, std::uint32_t id, bool allow) {
  if (allow && remote_input_recent(env)) return fail("perm.remote_input");
  TQV_INFO(kTarget, "sesja {}: kopiowanie z tego komputera {} - {}", session, id, allow ? "zgoda" : "odmowa");
  with_host(st, [&](const auto& host) { host.answer_file_request(session, id, allow); });
  return Answer::null();
}

Outcome mock_incoming_cmd(AppState&, std::string, std::string) { return fail("err.mock_only"); }

Outcome active_sessions_cmd(Services& env, AppState& st) {
  ActiveSessions counts = st.sessions.with([&](const auto& sessions) {
    ActiveSessions a;
    for (const auto& [id, info] : sessions) a.host += info.active ? 1 : 0;
    if (env.window_labels) {
      for (const auto& label : env.window_labels()) a.viewers += label.starts_with("viewer-") ? 1 : 0;
    }
    return a;
  });
  return Answer::json(active_sessions_json(counts));
}

Outcome notify_sessions_cmd(AppState& st, std::string text) {
  send_to_all_sessions(st, text);
  return Answer::null();
}

}  // namespace farlin_remote_lib::commands
