/*
 * Runs both ends of the password-authenticated key exchange. pake_host_start turns a stored Argon2
 * hash into a challenge plus pending state; pake_viewer_respond recomputes the hash from the
 * password, derives the key and answers with its message and confirmation; pake_host_finish checks
 * that confirmation and returns the host's own. Both ends must pass the same session and the same
 * two fingerprints in the same order, since these enter the SPAKE2 identities and the MACs.
 */
#include "pake/pake.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "crypto_labels.hpp"
#include "encoding/base64.hpp"
#include "pake/argon2_kdf.hpp"
#include "pake/hkdf.hpp"
#include "sodium_init.hpp"

namespace tqv_crypto::pake {
namespace {

using encoding::base64_decode;
using encoding::base64_encode;

// Bounds on what a challenge may make the viewer compute: 256 MiB, 16
// passes and 8 lanes at most.
constexpr uint32_t kMaxMemory = 262144;
constexpr uint32_t kMaxPasses = 16;
constexpr uint32_t kMaxLanes = 8;
// Limits on the Argon2 output length, in bytes.
constexpr uint32_t kMinLen = 16;
constexpr uint32_t kMaxLen = 64;

// A missing member and one of another type both give an empty string, so a malformed challenge
// does not raise a JSON type exception.
std::string string_member(const nlohmann::json& challenge, const char* name) {
  if (!challenge.is_object()) return {};
  auto it = challenge.find(name);
  if (it == challenge.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// The first identity belongs to the viewer (side A), the second to the host (side B). Swapping
// them on one end would give the two ends different keys.
std::pair<std::string, std::string> pake_identities(std::string_view fp_offer, std::string_view fp_answer) {
  return {fmt::format("{}|{}", labels::kPakeViewer, fp_offer), fmt::format("{}|{}", labels::kPakeHost, fp_answer)};
}

// The role is part of the MAC input, so the viewer's confirmation cannot be sent back as the
// host's.
std::string pake_confirm_mac(const SharedKey& key, std::string_view role, std::string_view session) {
  std::string text = fmt::format("{}|{}|{}", labels::kPakeConfirm, role, session);
  return base64_encode(hmac_sha256(key, as_bytes(text)));
}

bool pake_check_confirm(const SharedKey& key, std::string_view role, std::string_view session,
                        std::string_view received) {
  auto got = base64_decode(received);
  // The length has to be settled first, because the comparison below reads 32 bytes from both
  // buffers.
  if (!got || got->size() != 32) return false;
  std::string text = fmt::format("{}|{}|{}", labels::kPakeConfirm, role, session);
  auto mac = hmac_sha256(key, as_bytes(text));
  // Constant-time, so the timing does not tell how many leading bytes matched.
  return sodium_memcmp(got->data(), mac.data(), mac.size()) == 0;
}

// Reads an unsigned 32-bit member. Absent, negative, fractional and too large values all give the
// same "pake: brak <name>" error; 4294967295 is accepted, 4294967296 is not.
std::expected<uint32_t, std::string> pake_field(const nlohmann::json& value, std::string_view name) {
  auto missing = [&] { return std::unexpected(fmt::format("pake: brak {}", name)); };
  if (!value.is_object()) return missing();
  auto it = value.find(name);
  if (it == value.end()) return missing();
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    if (n > UINT32_MAX) return missing();
    return static_cast<uint32_t>(n);
  }
  // Covers non-negative values that the JSON library holds as signed, such as those built from a
  // C++ int.
  if (it->is_number_integer()) {
    auto n = it->get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) return missing();
    return static_cast<uint32_t>(n);
  }
  return missing();
}

std::optional<PakeHostStart> pake_host_start(std::string_view stored_hash, std::string_view session,
                                             std::string_view fp_offer, std::string_view fp_answer) {
  auto stored = read_stored_argon2(stored_hash);
  if (!stored) return std::nullopt;
  auto [id_a, id_b] = pake_identities(fp_offer, fp_answer);
  // The stored raw hash serves as the SPAKE2 password. It stays out of the challenge, which
  // carries only what the viewer needs to recompute it.
  Spake2 spake(Side::B, stored->hash, std::move(id_a), std::move(id_b));
  // The time cost travels as "i" because "t" already holds the message type.
  PakeChallenge challenge = {
      {"t", "pake"},
      {"alg", stored->algorithm},
      {"ver", stored->params.version},
      {"m", stored->params.m},
      {"i", stored->params.t},
      {"p", stored->params.p},
      {"len", stored->params.len},
      {"salt", base64_encode(stored->salt)},
      {"msg", base64_encode(spake.message())},
  };
  sodium_memzero(stored->hash.data(), stored->hash.size());
  // The state takes over spake by move, so spake.message() has to be read before this point.
  return PakeHostStart{PakeHostState(std::move(spake), std::string(session)), std::move(challenge)};
}

std::optional<std::string> pake_host_finish(PakeHostState state, std::string_view msg, std::string_view confirm) {
  auto peer = base64_decode(msg);
  if (!peer) return std::nullopt;
  auto key = state.spake_.finish(*peer);
  if (!key) return std::nullopt;
  // The result is kept in a variable rather than returned at once, so that the key is wiped
  // whether or not the confirmation matches.
  std::optional<std::string> result;
  // The host's MAC is made only after the viewer has proved the key, so a failed attempt gets no
  // value computed from it.
  if (pake_check_confirm(*key, "viewer", state.session_, confirm))
    result = pake_confirm_mac(*key, "host", state.session_);
  sodium_memzero(key->data(), key->size());
  return result;
}

std::expected<PakeViewerAnswer, std::string> pake_viewer_respond(std::string_view password,
                                                                 const nlohmann::json& challenge,
                                                                 std::string_view session,
                                                                 std::string_view fp_offer,
                                                                 std::string_view fp_answer) {
  std::optional<Argon2Variant> variant;
  if (challenge.is_object()) {
    auto alg = challenge.find("alg");
    if (alg != challenge.end() && alg->is_string()) variant = argon2_variant_from_name(alg->get<std::string>());
  }
  if (!variant) return std::unexpected(std::string("unsupported algorithm"));

  Argon2Params params;
  params.variant = *variant;
  // Pairs each JSON name with its slot; "i" fills the time cost t.
  const std::pair<const char*, uint32_t*> fields[] = {
      {"m", &params.m}, {"i", &params.t}, {"p", &params.p}, {"len", &params.len}};
  for (const auto& [name, slot] : fields) {
    auto n = pake_field(challenge, name);
    if (!n) return std::unexpected(n.error());
    *slot = *n;
  }
  // The costs come from the other end, so the upper limits are applied before any Argon2 work or
  // memory is spent on them.
  if (params.m > kMaxMemory || params.t > kMaxPasses || params.p > kMaxLanes || params.len < kMinLen ||
      params.len > kMaxLen) {
    return std::unexpected(std::string("pake: parametry poza limitem"));
  }
  auto ver = pake_field(challenge, "ver");
  if (!ver) return std::unexpected(ver.error());
  if (*ver != 16 && *ver != 19) return std::unexpected(std::string("invalid version"));
  params.version = *ver;

  auto salt = base64_decode(string_member(challenge, "salt"));
  if (!salt) return std::unexpected(salt.error());
  auto host_msg = base64_decode(string_member(challenge, "msg"));
  if (!host_msg) return std::unexpected(host_msg.error());

  if (params.m < 8) return std::unexpected(std::string("memory cost is too small"));
  if (params.p == 0) return std::unexpected(std::string("not enough threads"));
  // p is at most 8 here, so the product is at most 64 and cannot overflow.
  if (params.m < 8 * params.p) return std::unexpected(std::string("memory cost is too small"));
  if (params.t == 0) return std::unexpected(std::string("time cost is too small"));

  // With the right password and unchanged parameters this equals the host's stored hash, which
  // gives both ends the same SPAKE2 password.
  auto secret = argon2_raw(params, as_bytes(password), *salt);
  if (!secret) return std::unexpected(secret.error());

  auto [id_a, id_b] = pake_identities(fp_offer, fp_answer);
  Spake2 spake(Side::A, *secret, std::move(id_a), std::move(id_b));
  sodium_memzero(secret->data(), secret->size());
  auto key = spake.finish(*host_msg);
  if (!key) return std::unexpected(fmt::format("pake: {}", spake_error_name(key.error())));

  // The answer goes to the host. The key and session stay with the caller, who needs them to
  // verify the host's reply through pake_check_confirm with the role "host".
  PakeViewerAnswer out{
      {{"t", "pake"}, {"msg", base64_encode(spake.message())}, {"confirm", pake_confirm_mac(*key, "viewer", session)}},
      *key,
      std::string(session),
  };
  // The answer holds its own copy of the key by now; this wipes only the local one.
  sodium_memzero(key->data(), key->size());
  return out;
}

}  // namespace tqv_crypto::pake
