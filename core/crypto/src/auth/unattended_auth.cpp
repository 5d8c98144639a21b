/*
 * Hashes the unattended-access password into a PHC string, checks guesses against such a string,
 * and decides whether a peer may try at all. New hashes use one fixed set of costs, while a check
 * takes its costs from the stored text. A caller asks check_lockout first and passes the hash it
 * returns to check_unattended_password.
 */
#include "auth/unattended_auth.hpp"

#include <sodium.h>

#include "log/log.hpp"
#include "pake/argon2_kdf.hpp"
#include "pake/phc.hpp"
#include "sodium_init.hpp"

namespace tqv_core::auth {
namespace {

constexpr const char* kTarget = "tqv_core::auth";
namespace pake = tqv_crypto::pake;

// Costs for new hashes only: m counts KiB, so 19456 is 19 MiB, and 0x13 is the 19 seen in "v=19".
// Raising them leaves stored hashes usable, because each carries its own costs.
pake::Argon2Params stored_params() {
  pake::Argon2Params p;
  p.variant = pake::Argon2Variant::ID;
  p.version = 0x13;
  p.m = 19456;
  p.t = 2;
  p.p = 1;
  p.len = 32;
  return p;
}

}  // namespace

std::optional<std::string> hash_unattended_password_with_salt(std::string_view password,
                                                              std::span<const uint8_t> salt) {
  auto phc = pake::argon2_phc(stored_params(), password, salt);
  if (!phc) return std::nullopt;
  return *phc;
}

std::optional<std::string> hash_unattended_password(std::string_view password) {
  tqv_crypto::ensure_sodium();
  uint8_t salt[16];
  randombytes_buf(salt, sizeof salt);
  return hash_unattended_password_with_salt(password, salt);
}

bool check_unattended_password(std::string_view password, std::string_view stored_hash) {
  auto stored = pake::read_stored_argon2(stored_hash);
  if (!stored || !pake::argon2_variant_from_name(stored->algorithm)) return false;
  auto raw = pake::argon2_raw(stored->params, {reinterpret_cast<const uint8_t*>(password.data()), password.size()},
                              stored->salt);
  // The lengths must agree first, since sodium_memcmp reads the same number of bytes from both
  // buffers.
  if (!raw || raw->size() != stored->hash.size()) return false;
  bool same = sodium_memcmp(raw->data(), stored->hash.data(), raw->size()) == 0;
  sodium_memzero(raw->data(), raw->size());
  return same;
}

void UnattendedAuth::parse_password_hash(const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    hash.reset();
    return;
  }
  auto phc = pake::parse_phc(*text);
  // Looks only at the PHC form and the start of the name; the exact variant is tested when a
  // password is checked.
  if (phc && phc->algorithm.size() >= 6 && phc->algorithm.starts_with("argon2")) {
    hash = *text;
    return;
  }
  hash.reset();
  TQV_WARN(kTarget, "nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany wylaczony");
}

std::expected<std::optional<std::string>, std::string> UnattendedAuth::check_lockout(std::string_view peer,
                                                                                     Instant now) const {
  // With no hash in force the locks are not consulted, so the caller sees an absent hash and not
  // "locked".
  if (!hash) return std::optional<std::string>{};
  // A lock ends at its own instant: now equal to it is no longer locked. Expired locks are passed
  // over, not cleared.
  if (global_lock && now < *global_lock) return std::unexpected(std::string("locked"));
  if (auto it = peers.find(peer); it != peers.end() && it->second.lock && now < *it->second.lock)
    return std::unexpected(std::string("locked"));
  return hash;
}

}  // namespace tqv_core::auth
