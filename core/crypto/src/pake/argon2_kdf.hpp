// Argon2 (RFC 9106) through libargon2, with the system's error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pake/phc.hpp"

namespace tqv_crypto::pake {

enum class Argon2Variant { D, I, ID };

std::optional<Argon2Variant> argon2_variant_from_name(std::string_view name);  // "argon2id", ...
std::string_view argon2_variant_name(Argon2Variant variant);

struct Argon2Params {
  Argon2Variant variant = Argon2Variant::ID;
  uint32_t version = 0x13;
  uint32_t m = 19456;  // KiB
  uint32_t t = 2;
  uint32_t p = 1;
  uint32_t len = 32;
};

// The raw output, or "salt is too short", "memory cost is too small",
// "not enough threads", "out of memory", ...
std::expected<std::vector<uint8_t>, std::string> argon2_raw(const Argon2Params& params,
                                                            std::span<const uint8_t> password,
                                                            std::span<const uint8_t> salt);

// What a stored PHC hash says of Argon2: its parameters (m, t and p default
// to 19456, 2 and 1; the version to 19), raw salt and output. Fails for
// unknown parameters, invalid costs or versions, and a missing salt or hash.
struct StoredArgon2 {
  std::string algorithm;
  Argon2Params params;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};
std::expected<StoredArgon2, std::string> read_stored_argon2(std::string_view phc_text);

// The PHC string of Argon2 over the password with the given salt.
std::expected<std::string, std::string> argon2_phc(const Argon2Params& params, std::string_view password,
                                                   std::span<const uint8_t> salt);

}  // namespace tqv_crypto::pake
