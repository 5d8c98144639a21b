/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium. A
 * verifier is made from a key and a parsed signature, is fed the package piece by piece, and gives
 * its verdict in finish. Two signatures must hold: one over the package or its hash, and one over
 * the first signature plus the comment. Only then is the version named in that comment compared.
 * Parsers demand exact line counts and lengths, so the fixed-size copies after them stay in
 * bounds.
 */
#include "updater/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sodium_init.hpp"

namespace farlin_remote_lib::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Padded standard Base64, nothing else: no blanks, no line breaks, no stray
// bits in the last symbol.
std::optional<std::vector<std::uint8_t>> b64(std::string_view text) {
  tqv_crypto::ensure_sodium();
  // Three bytes for every four symbols, plus three spare. Padding makes the result shorter: "QUI="
  // gets 6 bytes of room and decodes to 2, hence the resize at the end.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // The null ignore list makes any foreign character stop the decoder, and the comparison of end
  // with the text's end turns leftover input into a failure.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines, LF-separated; one final LF is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A second final LF leaves an empty extra line, which then fails the callers' line counts. Empty
  // text gives one empty line, not none.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    auto nl = text.find('\n');
    // The lines are views into text, so they must not outlive it.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool comment_names_version(std::string_view comment, std::string_view version) {
  // Compares whole words between blanks: a comment with version:0.1.13 does not match a wanted
  // 0.1.1, as a substring search would.
  const std::string want = "version:" + std::string(version);
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
    if (j > i && comment.substr(i, j - i) == want) return true;
    i = j;
  }
  return false;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // The id is stored with its lowest byte first, so it is printed from the back: bytes 01 02 … 08
  // read 0807060504030201.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

std::expected<MinisignKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected("klucz aktualizacji: to nie jest plik klucza publicznego minisign");
  auto raw = b64(lines[1]);
  if (!raw) return std::unexpected("klucz aktualizacji: niepoprawne Base64 w linii klucza");
  // 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key; the offsets 2 and 10 below follow
  // from this.
  if (raw->size() != 42) return std::unexpected("klucz aktualizacji: zła długość klucza");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("klucz aktualizacji: nieobsługiwany algorytm");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The setting is the whole key file encoded in Base64 once more, so the key line inside is decoded
// a second time. The decoded file need only live through the call, as the key is copied out of it.
std::expected<MinisignKey, std::string> parse_public_key_setting(std::string_view setting) {
  if (setting.empty()) return std::unexpected("klucz aktualizacji: brak klucza w ustawieniach");
  auto file = b64(setting);
  if (!file) return std::unexpected("klucz aktualizacji: ustawienie nie jest poprawnym Base64");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("podpis: to nie jest plik podpisu minisign");
  auto raw = b64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return std::unexpected("podpis: niepoprawna linia podpisu");
  MinisignSignature sig;
  // "ED" means the signature covers a BLAKE2b hash of the package, "Ed" the package bytes
  // themselves; finish picks its check by this.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') sig.prehashed = false;
  else return std::unexpected("podpis: nieobsługiwany algorytm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = b64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("podpis: niepoprawny podpis komentarza");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<PackageVerifier, std::string> PackageVerifier::make(const MinisignKey& key,
                                                                  MinisignSignature signature) {
  tqv_crypto::ensure_sodium();
  // The id is only a label that allows a clear message about a wrong key; the proof is the
  // signature check in finish.
  if (signature.key_id != key.key_id)
    return std::unexpected(fmt::format("podpis: złożony kluczem {}, oczekiwano klucza {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  PackageVerifier v;
  v.key_ = key;
  v.sig_ = std::move(signature);
  crypto_generichash_init(&v.state_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

void PackageVerifier::feed(std::span<const std::uint8_t> piece) {
  // Pieces must come in order and once each, as they build one running hash. In the other mode
  // nothing is kept, which is why finish also takes the whole package.
  if (sig_.prehashed) crypto_generichash_update(&state_, piece.data(), piece.size());
}

std::expected<std::string, std::string> PackageVerifier::finish(std::span<const std::uint8_t> whole,
                                                                std::string_view expected_version) {
  int ok;
  if (sig_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // Closes the running hash, so finish can be called once per verifier. In this mode the verdict
    // is about the bytes fed; whole is not read and must be the same bytes.
    crypto_generichash_final(&state_, digest.data(), digest.size());
    ok = crypto_sign_verify_detached(sig_.signature.data(), digest.data(), digest.size(), key_.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_.signature.data(), whole.data(), whole.size(), key_.key.data());
  }
  if (ok != 0) return std::unexpected("podpis: pakiet nie zgadza się z podpisem");
  // The second signature covers the 64 signature bytes followed directly by the comment text,
  // which binds the comment to this package signature.
  std::vector<std::uint8_t> global(sig_.signature.begin(), sig_.signature.end());
  global.insert(global.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
  if (crypto_sign_verify_detached(sig_.global_signature.data(), global.data(), global.size(), key_.key.data()) != 0)
    return std::unexpected("podpis: zaufany komentarz nie zgadza się z podpisem");
  // Comes last because the comment proves nothing until its own signature holds. An empty expected
  // version skips the comparison.
  if (!expected_version.empty() && !comment_names_version(sig_.trusted_comment, expected_version))
    return std::unexpected(fmt::format("podpis: podpisany komentarz nie wskazuje wersji {}", expected_version));
  return sig_.trusted_comment;
}

std::expected<std::string, std::string> verify_package(const MinisignKey& key, std::string_view signature_text,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::string_view expected_version) {
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  auto v = PackageVerifier::make(key, std::move(*sig));
  if (!v) return std::unexpected(v.error());
  // The same bytes go to feed and finish, so either signature mode finds its input.
  v->feed(bytes);
  return v->finish(bytes, expected_version);
}

}  // namespace farlin_remote_lib::updater
