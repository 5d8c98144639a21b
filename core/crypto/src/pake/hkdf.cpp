/*
 * Builds HKDF from HMAC-SHA-256 in two steps. Extract condenses salt and input key material into a
 * 32-byte key, and expand stretches that key into the wanted number of bytes, separated by info.
 * hkdf_sha256 runs both and wipes the key between them; hmac_sha256 also serves callers that need
 * a plain MAC.
 */
#include "pake/hkdf.hpp"

#include <stdexcept>

#include <sodium.h>

#include "sodium_init.hpp"

namespace tqv_crypto::pake {

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  std::array<uint8_t, 32> out{};
  static const uint8_t kNoKey = 0;  // libsodium wants a pointer even for an empty key
  crypto_auth_hmacsha256_init(&state, key.empty() ? &kNoKey : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::array<uint8_t, 32> hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // An absent salt is a string of HashLen zeros; HMAC pads short keys with
  // zeros anyway, so an empty key gives the same result.
  return hmac_sha256(salt, ikm);
}

std::vector<uint8_t> hkdf_sha256_expand(std::span<const uint8_t, 32> prk, std::span<const uint8_t> info,
                                        size_t length) {
  // The block counter is a single byte starting at 1, which allows 255 blocks of 32 bytes, or 8160
  // bytes.
  if (length > 255 * 32) throw std::invalid_argument("hkdf: output too long");
  ensure_sodium();
  std::vector<uint8_t> out;
  // Reserving the full length keeps the vector from reallocating and leaving copies of key
  // material in freed memory.
  out.reserve(length);
  std::array<uint8_t, 32> block{};
  // Zero for the first round, which has no previous block to chain.
  size_t block_len = 0;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, block.data(), block_len);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    block_len = block.size();
    // The last block may be cut: for length 42 the rounds take 32 and then 10 bytes.
    size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

std::vector<uint8_t> hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                                 std::span<const uint8_t> info, size_t length) {
  auto prk = hkdf_sha256_extract(salt, ikm);
  auto out = hkdf_sha256_expand(prk, info, length);
  sodium_memzero(prk.data(), prk.size());
  return out;
}

}  // namespace tqv_crypto::pake
