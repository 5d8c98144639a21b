// The password-authenticated key exchange of unattended access: SPAKE2 whose
// password is the raw Argon2 output of the host's stored hash, bound to both
// sides' DTLS fingerprints, with HMAC confirmations in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "pake/spake2.hpp"

namespace tqv_crypto::pake {

// {"alg","i","len","m","msg","p","salt","t":"pake","ver"}
using PakeChallenge = nlohmann::json;

// The host's pending half; pake_host_finish consumes it.
class PakeHostState {
 public:
  PakeHostState(Spake2 spake, std::string session) : spake_(std::move(spake)), session_(std::move(session)) {}
  const std::string& session() const { return session_; }

 private:
  friend std::optional<std::string> pake_host_finish(PakeHostState state, std::string_view msg,
                                                     std::string_view confirm);
  Spake2 spake_;
  std::string session_;
};

struct PakeHostStart {
  PakeHostState state;
  PakeChallenge challenge;
};

struct PakeViewerAnswer {
  nlohmann::json answer;  // {"confirm","msg","t":"pake"}
  SharedKey key;
  std::string session;
};

// Nothing when the stored hash is not a usable Argon2 PHC string.
std::optional<PakeHostStart> pake_host_start(std::string_view stored_hash, std::string_view session,
                                             std::string_view fp_offer, std::string_view fp_answer);

// The host's confirmation, or nothing when the viewer did not prove the
// same key (a wrong password, other fingerprints, a bad message).
std::optional<std::string> pake_host_finish(PakeHostState state, std::string_view msg, std::string_view confirm);

std::expected<PakeViewerAnswer, std::string> pake_viewer_respond(std::string_view password,
                                                                 const nlohmann::json& challenge,
                                                                 std::string_view session,
                                                                 std::string_view fp_offer,
                                                                 std::string_view fp_answer);

std::expected<uint32_t, std::string> pake_field(const nlohmann::json& value, std::string_view name);

// (viewer label|fpOffer, host label|fpAnswer)
std::pair<std::string, std::string> pake_identities(std::string_view fp_offer, std::string_view fp_answer);

std::string pake_confirm_mac(const SharedKey& key, std::string_view role, std::string_view session);
bool pake_check_confirm(const SharedKey& key, std::string_view role, std::string_view session,
                        std::string_view received);

}  // namespace tqv_crypto::pake
