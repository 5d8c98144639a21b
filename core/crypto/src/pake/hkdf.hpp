// HKDF with HMAC-SHA-256 (RFC 5869), built from libsodium's HMAC.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tqv_crypto::pake {

// The key may have any length, including zero.
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
// The result is the prk that hkdf_sha256_expand takes.
std::array<uint8_t, 32> hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// At most 255 * 32 bytes of output.
std::vector<uint8_t> hkdf_sha256_expand(std::span<const uint8_t, 32> prk, std::span<const uint8_t> info,
                                        size_t length);
// Extract and expand in one call; throws std::invalid_argument when length exceeds the limit of
// expand.
std::vector<uint8_t> hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                                 std::span<const uint8_t> info, size_t length);

// The span borrows the text's storage, so the text must outlive it.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace tqv_crypto::pake
