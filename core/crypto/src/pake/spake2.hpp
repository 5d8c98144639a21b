// Asymmetric SPAKE2 over the Ed25519 group (edwards25519's prime-order
// subgroup). The viewer is side A, the host side B. All curve arithmetic is
// libsodium's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_crypto::pake {

enum class Side : uint8_t { A = 0x41, B = 0x42 };

enum class SpakeError { WrongLength, BadSide, CorruptMessage };
std::string_view spake_error_name(SpakeError error);

using Point = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;
using Message = std::array<uint8_t, 33>;
using SharedKey = std::array<uint8_t, 32>;

// HKDF-SHA-256(salt "", password, info "SPAKE2 pw") to 48 bytes, read
// big-endian and reduced modulo the group order.
Scalar password_scalar(std::span<const uint8_t> password);

// One side's half of the exchange. Single use: finish() consumes the secret.
class Spake2 {
 public:
  Spake2(Side side, std::span<const uint8_t> password, std::string id_a, std::string id_b);
  // A fixed secret scalar, for known-answer tests only.
  Spake2(Side side, std::span<const uint8_t> password, std::string id_a, std::string id_b, const Scalar& secret);
  ~Spake2();
  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  const Message& message() const { return message_; }
  std::expected<SharedKey, SpakeError> finish(std::span<const uint8_t> peer_message);

 private:
  void start(const Scalar& secret);

  Side side_;
  std::vector<uint8_t> password_;
  std::string id_a_, id_b_;
  Scalar secret_{};
  Scalar w_{};
  Message message_{};
};

}  // namespace tqv_crypto::pake
