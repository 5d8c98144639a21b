// The device identity key: one long-lived Ed25519 key pair per installation,
// kept in identity.key as the 64-hex-digit seed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tqv_crypto::identity {

class IdentityKey {
 public:
  static IdentityKey from_seed(std::span<const uint8_t, 32> seed);

  IdentityKey(const IdentityKey&) = default;
  IdentityKey& operator=(const IdentityKey&) = default;
  ~IdentityKey();

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const std::array<uint8_t, 32>& public_key() const { return public_; }
  // The public key in unpadded URL-safe base64: always 43 characters.
  std::string public_key_text() const;
  std::array<uint8_t, 64> sign(std::string_view message) const;

 private:
  IdentityKey() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
  std::array<uint8_t, 64> secret_{};  // libsodium's form: seed then public key
};

inline constexpr std::string_view kIdentityFileName = "identity.key";

// The key in dir/identity.key, or a new one stored there when the file is
// missing. A damaged file gives "uszkodzony identity.key" and is left alone;
// a file that is not text is set aside ("identity.key.bad-<secs>") and gives
// an error naming that file, also for every later call of this run; a file
// that exists but cannot be read gives the system's error text. None of them
// is ever replaced. Concurrent creators end with one key.
std::expected<IdentityKey, std::string> load_or_create_identity(const std::filesystem::path& dir);

// A fresh key from the secure random source; nothing is written.
IdentityKey generate_identity_key();

std::string hex_encode(std::span<const uint8_t> bytes);

// First 16 hex digits of SHA-256 of the decoded key (of nothing when the
// text is not valid base64): a short label for log lines.
std::string key_fingerprint(std::string_view public_key_text);

}  // namespace tqv_crypto::identity
