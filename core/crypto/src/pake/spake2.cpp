/*
 * Derives a shared 32-byte key from a password both sides know, with one 33-byte message sent each
 * way. Construction turns the password into a scalar and builds the message from it and a secret
 * scalar; finish() checks the peer's message, removes its blinding and hashes the transcript into
 * the key. Both sides must use the same password, id_a and id_b. A mismatch in these is not
 * reported as an error here: the two sides simply end up with different keys.
 */
#include "pake/spake2.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

#include "pake/hkdf.hpp"
#include "sodium_init.hpp"

namespace tqv_crypto::pake {
namespace {

// The blinding points of side A and side B, as compressed encodings.
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                      0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                      0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                      0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                      0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

Scalar random_scalar() {
  uint8_t wide[64];
  randombytes_buf(wide, sizeof wide);
  Scalar s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return s;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

std::string_view spake_error_name(SpakeError error) {
  switch (error) {
    case SpakeError::WrongLength: return "WrongLength";
    case SpakeError::BadSide: return "BadSide";
    case SpakeError::CorruptMessage: return "CorruptMessage";
  }
  return "CorruptMessage";
}

Scalar password_scalar(std::span<const uint8_t> password) {
  ensure_sodium();
  auto okm = hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), 48);
  uint8_t wide[64] = {0};  // little-endian for libsodium
  // Reverses the big-endian output: okm[0], the most significant byte, lands in wide[47] and
  // okm[47] in wide[0]. wide[48] to wide[63] stay zero, since the reduction reads 64 bytes.
  for (size_t i = 0; i < 48; ++i) wide[47 - i] = okm[i];
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide);
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(okm.data(), okm.size());
  return w;
}

Spake2::Spake2(Side side, std::span<const uint8_t> password, std::string id_a, std::string id_b)
    : side_(side), password_(password.begin(), password.end()), id_a_(std::move(id_a)), id_b_(std::move(id_b)) {
  ensure_sodium();
  start(random_scalar());
}

Spake2::Spake2(Side side, std::span<const uint8_t> password, std::string id_a, std::string id_b,
               const Scalar& secret)
    : side_(side), password_(password.begin(), password.end()), id_a_(std::move(id_a)), id_b_(std::move(id_b)) {
  ensure_sodium();
  start(secret);
}

Spake2::~Spake2() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(w_.data(), w_.size());
  if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
}

void Spake2::start(const Scalar& secret) {
  secret_ = secret;
  w_ = password_scalar(password_);
  // Each side blinds with its own point, and the peer can subtract the same w * blind only if its
  // password gives the same w.
  const Point& blind = side_ == Side::A ? kM : kN;
  Point base{}, masked{}, sum{};
  // Both fail only for a zero scalar, which a reduction of 64 random bytes
  // (or of a 48-byte hash) yields with negligible probability.
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), secret_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(masked.data(), w_.data(), blind.data()) != 0 ||
      crypto_core_ed25519_add(sum.data(), base.data(), masked.data()) != 0) {
    throw std::runtime_error("spake2: degenerate scalar");
  }
  message_[0] = static_cast<uint8_t>(side_);
  std::copy(sum.begin(), sum.end(), message_.begin() + 1);
}

std::expected<SharedKey, SpakeError> Spake2::finish(std::span<const uint8_t> peer_message) {
  if (peer_message.size() != message_.size()) return std::unexpected(SpakeError::WrongLength);
  // Only the opposite side's byte passes, so a side's own message sent back to it ends in BadSide.
  const uint8_t expected_side = side_ == Side::A ? static_cast<uint8_t>(Side::B) : static_cast<uint8_t>(Side::A);
  if (peer_message[0] != expected_side) return std::unexpected(SpakeError::BadSide);
  Point peer{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // Rejects encodings that are non-canonical, off the curve, of small order or outside the
  // prime-order subgroup before the secret is applied to the point.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::unexpected(SpakeError::CorruptMessage);

  // Z = secret * (peer - w * blind of the peer's side)
  const Point& peer_blind = side_ == Side::A ? kN : kM;
  Point masked{}, unblinded{}, z{};
  // Also fails when the unblinded point is the identity, as when peer equals w * peer_blind, or
  // when secret_ is zero after an earlier successful finish().
  if (crypto_scalarmult_ed25519_noclamp(masked.data(), w_.data(), peer_blind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), peer.data(), masked.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(z.data(), secret_.data(), unblinded.data()) != 0) {
    return std::unexpected(SpakeError::CorruptMessage);
  }

  Point own{};
  std::copy(message_.begin() + 1, message_.end(), own.begin());
  // x is A's point and y is B's on both sides; ordering them as own and peer would give the two
  // sides different keys.
  const Point& x = side_ == Side::A ? own : peer;
  const Point& y = side_ == Side::A ? peer : own;

  // K = SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || X || Y || Z)
  std::array<uint8_t, 6 * 32> transcript{};
  auto put = [&](size_t slot, std::span<const uint8_t, 32> bytes) {
    std::copy(bytes.begin(), bytes.end(), transcript.begin() + static_cast<std::ptrdiff_t>(slot * 32));
  };
  // Hashing the password and ids first gives each a fixed 32-byte slot, so ids "ab" and "c" cannot
  // run together like "a" and "bc". z fills bytes 160 to 191.
  put(0, sha256(password_));
  put(1, sha256(as_bytes(id_a_)));
  put(2, sha256(as_bytes(id_b_)));
  put(3, x);
  put(4, y);
  put(5, z);
  SharedKey key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(z.data(), z.size());
  sodium_memzero(secret_.data(), secret_.size());
  return key;
}

}  // namespace tqv_crypto::pake
