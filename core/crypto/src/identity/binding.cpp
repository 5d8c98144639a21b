/*
 * Signs and verifies the DTLS fingerprints of an SDP together with a session id and a role. Both
 * sides reduce the fingerprint lines to one sorted, comma-joined text, so line order and letter
 * case do not matter. The signer sends that text with its signature; the verifier first compares
 * it with the fingerprints in the SDP it holds, then checks the signature over the text as sent. A
 * proof therefore counts only for the matching SDP, session and role.
 */
#include "identity/binding.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto_labels.hpp"
#include "encoding/base64.hpp"
#include "sodium_init.hpp"

namespace tqv_crypto::identity {
namespace {

constexpr std::string_view kPrefix = "a=fingerprint:";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view binding_failure_name(BindingFailure failure) {
  switch (failure) {
    case BindingFailure::Missing: return "Missing";
    case BindingFailure::NoKey: return "NoKey";
    case BindingFailure::KeyChanged: return "KeyChanged";
    case BindingFailure::BadSignature: return "BadSignature";
    case BindingFailure::NoFingerprint: return "NoFingerprint";
  }
  return "BadSignature";
}

std::optional<std::string> fingerprint_normal_form(std::string_view value) {
  value = trim(value);
  size_t space = value.find(' ');
  // The value is already trimmed, so a space found here has text after it. A tab alone does not
  // separate the two parts and gives nothing.
  if (space == std::string_view::npos) return std::nullopt;
  std::string out;
  for (char c : value.substr(0, space)) out += lower(c);
  out += ' ';
  // Trimming again drops extra spaces between the parts: "SHA-256   ab:cd" becomes "sha-256
  // AB:CD".
  for (char c : trim(value.substr(space + 1))) out += upper(c);
  return out;
}

// The returned views point into sdp, so the caller must keep that text alive while using them.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t end = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Accepts both CRLF and bare LF line ends. The prefix test after it is case-sensitive.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.size() >= kPrefix.size() && line.starts_with(kPrefix)) out.push_back(line.substr(kPrefix.size()));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> fingerprint_values(std::string_view sdp) {
  std::vector<std::string> out;
  for (auto value : sdp_lines(sdp)) {
    if (auto normal = fingerprint_normal_form(value)) out.push_back(std::move(*normal));
  }
  return out;
}

// Returns empty text when no line yields a usable fingerprint, which verify_dtls_binding reports
// as NoFingerprint. Lines "SHA-256 bb" and "sha-256 AA" give "sha-256 AA,sha-256 BB".
std::string normalize_fingerprints(std::string_view sdp) {
  auto values = fingerprint_values(sdp);
  std::stable_sort(values.begin(), values.end());
  // std::unique removes only neighbouring equals, so the sort has to come first.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

// Turns a fingerprint list back into SDP form so that it can pass through normalize_fingerprints.
// Empty input still yields one line, but its value has no space and is dropped there.
std::string fp_to_sdp_lines(std::string_view fp) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t comma = fp.find(',', pos);
    out += fmt::format("a=fingerprint:{}\n", trim(fp.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Signer and verifier must build identical bytes, so a change to the order, separator or label
// invalidates existing signatures. The label keeps a signature made here from matching a message
// of another kind.
std::string dtls_binding_message(std::string_view session, std::string_view role, std::string_view fingerprints) {
  return fmt::format("{}|{}|{}|{}", labels::kBinding, session, role, fingerprints);
}

DtlsSig sign_dtls_binding(const IdentityKey& key, std::string_view session, std::string_view role,
                          std::string_view sdp) {
  std::string fp = normalize_fingerprints(sdp);
  auto sig = key.sign(dtls_binding_message(session, role, fp));
  // The text sent as fp is exactly the text that was signed. The verifier above all depends on
  // this, since it rebuilds the message from fp and not from its own SDP.
  return DtlsSig{{"v", 1}, {"fp", fp}, {"sig", encoding::base64_encode(sig)}};
}

std::optional<std::array<uint8_t, 32>> verifying_key_from_bytes(std::span<const uint8_t> bytes) {
  ensure_sodium();
  // The length is tested first because libsodium reads 32 bytes from the pointer. The point test
  // also turns away small-order keys.
  if (bytes.size() != 32 || crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  std::array<uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The order of the checks decides which failure is reported: key conflicts come before a missing
// proof, and that before an SDP without fingerprints. Malformed fields, keys and signatures all
// end as BadSignature.
std::expected<std::string, BindingFailure> verify_dtls_binding(const std::optional<std::string>& pinned,
                                                               const std::optional<std::string>& presented,
                                                               std::string_view session, std::string_view role,
                                                               std::string_view sdp,
                                                               const nlohmann::json* proof) {
  std::string key_text;
  if (!pinned) {
    if (!presented) return std::unexpected(BindingFailure::NoKey);
    // Without a pinned key the presented one is used as it is, so success shows that the peer
    // holds that key, not that it is the expected device.
    key_text = *presented;
  } else {
    // A differing key is refused before its signature is looked at; when none is presented, the
    // pinned key is used.
    if (presented && *presented != *pinned) return std::unexpected(BindingFailure::KeyChanged);
    key_text = *pinned;
  }
  if (proof == nullptr || !proof->is_object()) return std::unexpected(BindingFailure::Missing);

  std::string local = normalize_fingerprints(sdp);
  if (local.empty()) return std::unexpected(BindingFailure::NoFingerprint);

  auto fp = proof->find("fp");
  if (fp == proof->end() || !fp->is_string()) return std::unexpected(BindingFailure::BadSignature);
  const auto& fp_text = fp->get_ref<const std::string&>();
  // This ties the proof to the connection at hand. Without it, a valid signature over other
  // fingerprints would pass.
  if (normalize_fingerprints(fp_to_sdp_lines(fp_text)) != local) return std::unexpected(BindingFailure::BadSignature);

  auto key_bytes = encoding::base64_decode(key_text);
  if (!key_bytes) return std::unexpected(BindingFailure::BadSignature);
  auto key = verifying_key_from_bytes(*key_bytes);
  if (!key) return std::unexpected(BindingFailure::BadSignature);

  auto sig = proof->find("sig");
  if (sig == proof->end() || !sig->is_string()) return std::unexpected(BindingFailure::BadSignature);
  auto sig_bytes = encoding::base64_decode(sig->get_ref<const std::string&>());
  // The verify call below reads exactly 64 bytes, so a shorter decoded signature must not reach
  // it.
  if (!sig_bytes || sig_bytes->size() != 64) return std::unexpected(BindingFailure::BadSignature);

  std::string message = dtls_binding_message(session, role, fp_text);
  if (crypto_sign_verify_detached(sig_bytes->data(), reinterpret_cast<const uint8_t*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return std::unexpected(BindingFailure::BadSignature);
  }
  // The text is handed back as received, not re-encoded, so it can serve as the pinned value of a
  // later call.
  return key_text;
}

}  // namespace tqv_crypto::identity
