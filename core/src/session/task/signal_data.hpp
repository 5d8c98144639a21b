// Reading the viewer's signalling data: an offer with its connection binding,
// or one remote ICE candidate. Anything else reads as nothing.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tqv_core::session {

struct RemoteOffer {
  std::string sdp;
  std::optional<nlohmann::json> dtls_sig;
};

struct RemoteCandidate {
  std::string candidate;  // never empty
  std::optional<std::string> sdp_mid;
  unsigned mline_index = 0;
};

// {"sdp":{"type":"offer","sdp":…},"dtls_sig":…}; none for any other shape.
std::optional<RemoteOffer> read_offer(const nlohmann::json& data);

// Whether the data is an object with the member "sdp" (any description).
bool has_sdp(const nlohmann::json& data);

// {"candidate":{"candidate":…,"sdpMid":…,"sdpMLineIndex":…}}; none when it
// cannot be read or is the end-of-candidates mark.
std::optional<RemoteCandidate> read_candidate(const nlohmann::json& data);

}  // namespace tqv_core::session
