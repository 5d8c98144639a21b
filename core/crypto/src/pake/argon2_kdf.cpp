/*
 * Computes Argon2 through libargon2 and converts between its parameters and PHC strings.
 * argon2_raw does the hashing; argon2_phc puts its output into text together with the costs and
 * the salt, and read_stored_argon2 takes such text apart into the values needed to repeat the
 * computation. The output length has no field of its own in the text and is recovered from the
 * size of the decoded hash. Failures come back as error strings, with libargon2's codes translated
 * by error_text.
 */
#include "pake/argon2_kdf.hpp"

#include <argon2.h>
#include <sodium.h>

#include "encoding/base64.hpp"

namespace tqv_crypto::pake {
namespace {

argon2_type to_type(Argon2Variant v) {
  switch (v) {
    case Argon2Variant::D: return Argon2_d;
    case Argon2Variant::I: return Argon2_i;
    case Argon2Variant::ID: return Argon2_id;
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new enumerator is not handled.
  return Argon2_id;
}

std::string error_text(int code) {
  switch (code) {
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_SALT_TOO_SHORT: return "salt is too short";
    case ARGON2_SALT_TOO_LONG: return "salt is too long";
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_SECRET_TOO_LONG: return "secret is too long";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    // Lanes and threads share one text because argon2_raw sets both from p.
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY: return "too many threads";
    case ARGON2_MEMORY_ALLOCATION_ERROR: return "out of memory";
    case ARGON2_INCORRECT_TYPE: return "algorithm identifier invalid";
    case ARGON2_INCORRECT_PARAMETER: return "invalid version";
    default: return std::string("argon2: ") + argon2_error_message(code);
  }
}

}  // namespace

// The match is exact and case-sensitive: "Argon2id" gives nothing.
std::optional<Argon2Variant> argon2_variant_from_name(std::string_view name) {
  if (name == "argon2id") return Argon2Variant::ID;
  if (name == "argon2i") return Argon2Variant::I;
  if (name == "argon2d") return Argon2Variant::D;
  return std::nullopt;
}

std::string_view argon2_variant_name(Argon2Variant variant) {
  switch (variant) {
    case Argon2Variant::D: return "argon2d";
    case Argon2Variant::I: return "argon2i";
    case Argon2Variant::ID: return "argon2id";
  }
  return "argon2id";
}

std::expected<std::vector<uint8_t>, std::string> argon2_raw(const Argon2Params& params,
                                                            std::span<const uint8_t> password,
                                                            std::span<const uint8_t> salt) {
  // 0x10 and 0x13 appear in PHC text as the decimals 16 and 19.
  if (params.version != ARGON2_VERSION_10 && params.version != ARGON2_VERSION_13)
    return std::unexpected(std::string("invalid version"));
  std::vector<uint8_t> out(params.len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = params.len;
  // libargon2 takes non-const pointers but only reads these two.
  ctx.pwd = password.empty() ? nullptr : const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = salt.empty() ? nullptr : const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.t;
  ctx.m_cost = params.m;
  ctx.lanes = params.p;
  ctx.threads = params.p;
  ctx.version = params.version;
  // The default flags ask for no wiping of the password. The clear-password flag would make
  // libargon2 write to the caller's const buffer.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, to_type(params.variant));
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected(error_text(rc));
  }
  return out;
}

std::expected<StoredArgon2, std::string> read_stored_argon2(std::string_view phc_text) {
  auto phc = parse_phc(phc_text);
  if (!phc) return std::unexpected(phc.error());
  StoredArgon2 stored;
  stored.algorithm = phc->algorithm;
  stored.params.variant = argon2_variant_from_name(phc->algorithm).value_or(Argon2Variant::ID);
  // Costs absent from the text keep the defaults of Argon2Params. parse_phc refuses repeated
  // names, so no slot is written twice.
  for (const auto& [name, value] : phc->params) {
    uint32_t* slot = name == "m" ? &stored.params.m : name == "t" ? &stored.params.t : name == "p" ? &stored.params.p : nullptr;
    if (slot == nullptr) {
      // These two names are accepted, but their values are not used.
      if (name == "keyid" || name == "data") continue;
      return std::unexpected("argon2: nieznany parametr " + name);
    }
    auto n = phc_decimal(value);
    if (!n) return std::unexpected("argon2: zly parametr " + name);
    *slot = *n;
  }
  // A reference, not a copy: the version check below sees the value assigned after this line.
  const auto& p = stored.params;
  // Argon2 needs at least 8 KiB for each lane, so p = 4 requires m >= 32.
  if (p.m < 8 || p.p == 0 || p.p > 0xffffff || p.m < 8 * static_cast<uint64_t>(p.p) || p.t == 0)
    return std::unexpected(std::string("argon2: parametry nieprawidlowe"));
  stored.params.version = phc->version.value_or(ARGON2_VERSION_13);
  if (p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13)
    return std::unexpected(std::string("invalid version"));
  if (!phc->salt || !phc->hash) return std::unexpected(std::string("argon2: brak soli lub skrotu"));
  // parse_phc keeps the salt as base64 text but has already decoded the hash, so only the salt is
  // decoded here.
  auto salt = encoding::base64_decode(*phc->salt, encoding::Alphabet::Standard);
  if (!salt) return std::unexpected(std::string("argon2: zla sol"));
  stored.salt = std::move(*salt);
  stored.hash = std::move(*phc->hash);
  // argon2_raw must produce exactly as many bytes as the stored hash holds for the two to be
  // comparable.
  stored.params.len = static_cast<uint32_t>(stored.hash.size());
  return stored;
}

std::expected<std::string, std::string> argon2_phc(const Argon2Params& params, std::string_view password,
                                                   std::span<const uint8_t> salt) {
  // Invalid costs or a short salt are caught in here, so no text is built for parameters that
  // libargon2 rejects.
  auto raw = argon2_raw(params, {reinterpret_cast<const uint8_t*>(password.data()), password.size()}, salt);
  if (!raw) return std::unexpected(raw.error());
  PhcString phc;
  phc.algorithm = argon2_variant_name(params.variant);
  phc.version = params.version;
  phc.params = {{"m", std::to_string(params.m)}, {"t", std::to_string(params.t)}, {"p", std::to_string(params.p)}};
  phc.salt = encoding::base64_encode(salt, encoding::Alphabet::Standard);
  phc.hash = std::move(*raw);
  std::string text = format_phc(phc);
  // The raw output was moved into phc.hash, so this is the buffer to wipe, and only after
  // format_phc has read it.
  sodium_memzero(phc.hash->data(), phc.hash->size());
  return text;
}

}  // namespace tqv_crypto::pake
