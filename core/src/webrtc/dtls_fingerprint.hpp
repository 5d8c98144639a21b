// Checks the peer's DTLS certificate against the a=fingerprint lines of the
// SDP it sent: the stack does not, and without it anyone on the path could
// stand in for the viewer whose offer we signed an answer to.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_core::webrtc {

struct SdpFingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string value;      // upper-case hex pairs joined by ":"
  bool operator==(const SdpFingerprint&) const = default;
};

// Every "a=fingerprint:" line of the SDP (session or media level).
std::vector<SdpFingerprint> sdp_fingerprints(std::string_view sdp);

// The DER bytes of the first certificate of a PEM text.
std::expected<std::vector<std::uint8_t>, std::string> pem_to_der(std::string_view pem);

// "AB:CD:..." of the DER under "sha-1", "sha-256", "sha-384" or "sha-512".
std::expected<std::string, std::string> certificate_fingerprint(std::string_view algorithm,
                                                                 const std::vector<std::uint8_t>& der);

// Succeeds when the certificate matches one of the SDP's fingerprints of a
// known algorithm; otherwise says why.
std::expected<void, std::string> verify_remote_certificate(std::string_view pem, std::string_view sdp);

}  // namespace tqv_core::webrtc
