/*
 * Ties a peer's DTLS certificate to the fingerprints announced in its SDP.
 * verify_remote_certificate() decodes the PEM to DER, collects the SDP's fingerprints, hashes the
 * DER with each one's algorithm and compares the texts. That comparison is exact, so both sides
 * must use one form: lower-case algorithm names and upper-case hex pairs joined by colons.
 */
#include "webrtc/dtls_fingerprint.hpp"

#include <glib.h>

#include <memory>

namespace tqv_core::webrtc {

namespace {

// Also strips the '\r' that remains when CRLF text is split at '\n'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The GLib ASCII functions ignore the locale, which could otherwise change how letters are mapped.
std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) c = upper ? g_ascii_toupper(c) : g_ascii_tolower(c);
  return out;
}

}  // namespace

std::vector<SdpFingerprint> sdp_fingerprints(std::string_view sdp) {
  std::vector<SdpFingerprint> out;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    const auto line = trim(sdp.substr(0, nl));
    // A last line without a newline uses up the rest, which ends the loop.
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    constexpr std::string_view prefix = "a=fingerprint:";
    if (!line.starts_with(prefix)) continue;
    const auto rest = trim(line.substr(prefix.size()));
    // "SHA-256 ab:cd" becomes {"sha-256", "AB:CD"}. A line lacking either part is skipped and does
    // not fail the whole SDP.
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    const auto value = trim(rest.substr(space + 1));
    if (value.empty()) continue;
    out.push_back({ascii_case(rest.substr(0, space), false), ascii_case(value, true)});
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> pem_to_der(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return std::unexpected(std::string("no certificate in PEM"));
  const auto body_at = b + begin.size();
  // Searched from behind the BEGIN marker, so an END that stands earlier in the text is not paired
  // with it.
  const auto e = pem.find(end, body_at);
  if (e == std::string_view::npos) return std::unexpected(std::string("unterminated PEM certificate"));
  std::string body;
  for (char c : pem.substr(body_at, e - body_at)) {
    if (g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=') body += c;
    else if (!g_ascii_isspace(c)) return std::unexpected(std::string("bad character in PEM"));
  }
  // Checked here because g_base64_decode reports no error for malformed input; padded base64 comes
  // in groups of four characters.
  if (body.empty() || body.size() % 4 != 0) return std::unexpected(std::string("bad PEM length"));
  gsize len = 0;
  std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(body.c_str(), &len), &g_free);
  if (!raw || len == 0) return std::unexpected(std::string("bad PEM base64"));
  return std::vector<std::uint8_t>(raw.get(), raw.get() + len);
}

std::expected<std::string, std::string> certificate_fingerprint(std::string_view algorithm,
                                                                 const std::vector<std::uint8_t>& der) {
  GChecksumType type;
  // Names are matched in lower case, the form sdp_fingerprints() produces.
  if (algorithm == "sha-1") type = G_CHECKSUM_SHA1;
  else if (algorithm == "sha-256") type = G_CHECKSUM_SHA256;
  else if (algorithm == "sha-384") type = G_CHECKSUM_SHA384;
  else if (algorithm == "sha-512") type = G_CHECKSUM_SHA512;
  else return std::unexpected("unsupported fingerprint algorithm " + std::string(algorithm));

  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(type), &g_checksum_free);
  g_checksum_update(sum.get(), der.data(), static_cast<gssize>(der.size()));
  // Room for SHA-512, the longest digest here. `len` goes in as the capacity and comes back as the
  // real size: 32 for SHA-256, which makes a text of 95 characters.
  guint8 digest[64];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum.get(), digest, &len);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (gsize i = 0; i < len; ++i) {
    if (i != 0) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

std::expected<void, std::string> verify_remote_certificate(std::string_view pem, std::string_view sdp) {
  const auto der = pem_to_der(pem);
  if (!der) return std::unexpected("peer certificate unreadable: " + der.error());
  const auto offered = sdp_fingerprints(sdp);
  bool any_known = false;
  for (const auto& fp : offered) {
    const auto mine = certificate_fingerprint(fp.algorithm, *der);
    // An algorithm not supported here is passed over, so an SDP may list it beside a known one.
    // One match is enough.
    if (!mine) continue;
    any_known = true;
    if (*mine == fp.value) return {};
  }
  // Separates "nothing could be compared" from a real mismatch; an SDP without fingerprints fails
  // here too.
  if (!any_known) return std::unexpected(std::string("no usable fingerprint in the remote description"));
  return std::unexpected(std::string("peer certificate does not match the remote fingerprint"));
}

}  // namespace tqv_core::webrtc
