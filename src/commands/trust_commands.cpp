// The viewer page's trust commands: the installation key that signs its
// offers, the pinned host keys that check the host's answer, and the pinned
// aliases. Every check is an outcome for the page, never an error.
#include <algorithm>
#include <exception>

#include <sodium.h>

#include "commands/bodies.hpp"
#include "identity/binding.hpp"
#include "async/runtime.hpp"
#include "log/log.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::commands {
namespace {

constexpr std::string_view kTarget = "app";

std::string json_text(std::string_view text) {
  std::string out;
  tqv_core::records::write_json_string(out, text);
  return out;
}

}  // namespace

Outcome viewer_pub_cmd(AppState& st) { return Answer::json(json_text(st.trust.installation_key().public_key_text())); }

Outcome sign_offer_cmd(AppState& st, std::string session, std::string sdp) {
  auto sig = tqv_crypto::identity::sign_dtls_binding(st.trust.installation_key(), session, "viewer", sdp);
  return Answer::json(dtls_sig_json(sig));
}

Outcome host_verify_cmd(AppState& st, std::string target, std::string session, std::string answer,
                        std::optional<tqv_core::records::JsonValue> sig, std::optional<std::string> server_pub) {
  const nlohmann::json* proof = sig ? &*sig : nullptr;
  return Answer::json(host_verify_json(run_host_verify(st, target, session, answer, proof, server_pub)));
}

Outcome host_repin_cmd(AppState& st, std::string target, std::string key) {
  TQV_WARN(kTarget, "klucz hosta {} zmieniony przez użytkownika", target);
  auto put = st.trust.put_entry(st.trust.host_keys_path(), target, key);
  if (!put) return fail(put.error());
  return Answer::null();
}

Outcome alias_check_cmd(AppState& st, std::string alias, std::string id) {
  return Answer::json(json_text(st.trust.alias_check(alias, id)));
}

Outcome alias_pin_cmd(AppState& st, std::string alias, std::string id) {
  TQV_WARN(kTarget, "alias {} przypięty do {} przez użytkownika", alias, id);
  if (auto pinned = st.trust.pin_alias(alias, id); !pinned) return fail(pinned.error());
  return Answer::null();
}

// Argon2 with the host's parameters takes long: on the blocking pool, never
// on the thread that serves the pages. Neither the password nor the key is
// logged.
boost::asio::awaitable<Outcome> pake_respond_cmd(App& app, std::string session, std::string password,
                                                tqv_core::records::JsonValue host, std::string fp_offer,
                                                std::string fp_answer) {
  auto step = [&app, &session, &password, &host, &fp_offer, &fp_answer]() -> Outcome {
    std::shared_ptr<AppState> st = app.state;
    if (!st) throw std::logic_error("brak stanu aplikacji");
    auto answer = st->trust.pake_start(session, password, host, fp_offer, fp_answer);
    if (!answer) return fail(std::move(answer.error()));
    return Answer::json(pake_answer_json(*answer));
  };
  Outcome outcome = fail("err.unknown");
  try {
    outcome = co_await tqv_core::async::run_blocking(app.runtime.blocking_pool(), std::move(step));
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  sodium_memzero(password.data(), password.size());
  co_return outcome;
}

Outcome pake_confirmed_cmd(AppState& st, std::string session, std::string confirm) {
  return Answer::json(st.trust.pake_confirm(session, confirm) ? "true" : "false");
}

}  // namespace farlin_remote_lib::commands
