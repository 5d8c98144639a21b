// Checking minisign signatures of release packages with libsodium. A key is
// the Base64 text of a minisign public-key file (the form the build setting
// keeps) or the file's text itself. A signature file names its algorithm:
// "ED" signs the BLAKE2b-512 hash of the file, which a verifier computes as
// the pieces arrive; legacy "Ed" signs the file itself. Either way the key id
// must match, and the global signature must cover the signature and the
// trusted comment. Every refusal has its own text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

namespace farlin_remote_lib::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text (comment line, key line).
std::expected<MinisignKey, std::string> parse_public_key_file(std::string_view text);
// The Base64 text of a key file.
std::expected<MinisignKey, std::string> parse_public_key_setting(std::string_view setting);
// The text of a .minisig file.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Key ids as minisign prints them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Verifies one package as it arrives: feed every piece in order, then finish
// with all the bytes (the legacy form signs them whole). Returns the trusted
// comment. With a version given, the comment must hold the blank-separated
// field "version:" + that version, so an older signed package cannot pass for
// a newer release.
class PackageVerifier {
 public:
  static std::expected<PackageVerifier, std::string> make(const MinisignKey& key, MinisignSignature signature);
  void feed(std::span<const std::uint8_t> piece);
  std::expected<std::string, std::string> finish(std::span<const std::uint8_t> whole,
                                                 std::string_view expected_version = {});

 private:
  PackageVerifier() = default;
  MinisignKey key_;
  MinisignSignature sig_;
  crypto_generichash_state state_{};
};

// One-shot form of the above.
std::expected<std::string, std::string> verify_package(const MinisignKey& key, std::string_view signature_text,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::string_view expected_version = {});

}  // namespace farlin_remote_lib::updater
