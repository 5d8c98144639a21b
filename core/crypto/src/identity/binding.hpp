// The signature that ties a WebRTC connection to a device: the side that
// writes an SDP signs its DTLS fingerprints with the session id and its role.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/identity_key.hpp"

namespace tqv_crypto::identity {

// {"fp": fingerprint list, "sig": 86-character signature, "v": 1}
using DtlsSig = nlohmann::json;

enum class BindingFailure { Missing, NoKey, KeyChanged, BadSignature, NoFingerprint };

std::string_view binding_failure_name(BindingFailure failure);

// "sha-256 AB:CD" from "SHA-256 ab:cd"; nothing when there is no space.
std::optional<std::string> fingerprint_normal_form(std::string_view value);

// The text after "a=fingerprint:" of every fingerprint line, in order.
std::vector<std::string_view> sdp_lines(std::string_view sdp);
std::vector<std::string> fingerprint_values(std::string_view sdp);

// Normal forms sorted by bytes, duplicates removed, joined with ",".
std::string normalize_fingerprints(std::string_view sdp);

// One "a=fingerprint:{piece}\n" line per comma-separated piece.
std::string fp_to_sdp_lines(std::string_view fp);

// label|session|role|fingerprints
std::string dtls_binding_message(std::string_view session, std::string_view role, std::string_view fingerprints);

DtlsSig sign_dtls_binding(const IdentityKey& key, std::string_view session, std::string_view role,
                          std::string_view sdp);

// The key text the proof verified against, or why it did not.
std::expected<std::string, BindingFailure> verify_dtls_binding(const std::optional<std::string>& pinned,
                                                               const std::optional<std::string>& presented,
                                                               std::string_view session, std::string_view role,
                                                               std::string_view sdp,
                                                               const nlohmann::json* proof);

// The bytes as a public key, when they encode a valid point of the group.
std::optional<std::array<uint8_t, 32>> verifying_key_from_bytes(std::span<const uint8_t> bytes);

}  // namespace tqv_crypto::identity
