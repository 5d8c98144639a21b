// The commands that open a viewer window and hand its page what the main
// window collected: this device's identity, and the password and message
// typed for the connection. The password is a secret: it lives only in the
// pending table until its window takes it, never in an address or a log.
#include <optional>

#include <sodium.h>

#include "commands/bodies.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::commands {
namespace {

Outcome text_or_null(const std::optional<std::string>& text) {
  if (!text) return Answer::null();
  std::string out;
  tqv_core::records::write_json_string(out, *text);
  return Answer::json(std::move(out));
}

// Removes and returns the entry of `label`: each text is handed out once.
std::optional<std::string> take(Guarded<std::map<std::string, std::string>>& table, const std::string& label) {
  return table.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    std::string text = std::move(it->second);
    m.erase(it);
    return text;
  });
}

}  // namespace

Outcome viewer_identity_cmd(AppState& st) {
  // Settings first, the address in use inside it: the order every command
  // that needs both keeps.
  ViewerIdentity v = st.config.with([&](const config::Config& c) {
    ViewerIdentity out{c.device_id, c.device_key, c.name, {}, c.force_relay};
    std::string effective = st.effective_signal_url.copy();
    out.signal_url = effective.empty() ? c.signal_url : std::move(effective);
    return out;
  });
  if (std::string stun = st.stun_url.copy(); !stun.empty()) v.stun_url = std::move(stun);
  return Answer::json(viewer_identity_json(v));
}

Outcome open_viewer_cmd(App& app, AppState&, std::string target, std::optional<std::string> password,
                        std::optional<std::string> quality, std::optional<std::string> message) {
  shell::ViewerRequest request{std::move(target), std::move(password), std::move(message), std::move(quality)};
  auto opened = app.shell.open_viewer_window(request);
  if (request.password && !request.password->empty())
    sodium_memzero(request.password->data(), request.password->size());
  if (!opened) return fail(std::move(opened.error()));
  return Answer::null();
}

Outcome take_viewer_password_cmd(std::string window, AppState& st) {
  return text_or_null(take(st.viewer_passwords, window));
}

Outcome take_viewer_message_cmd(std::string window, AppState& st) {
  return text_or_null(take(st.viewer_messages, window));
}

}  // namespace farlin_remote_lib::commands
