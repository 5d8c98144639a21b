/*
 * Reads the viewer's JSON by checking the type of each member before using it, so that a malformed
 * message yields nullopt instead of an exception. The caller asks has_sdp first and tries
 * read_candidate only on data without an "sdp".
 */
#include "session/task/signal_data.hpp"

namespace tqv_core::session {

bool has_sdp(const nlohmann::json& data) { return data.is_object() && data.contains("sdp"); }

std::optional<RemoteOffer> read_offer(const nlohmann::json& data) {
  if (!has_sdp(data)) return std::nullopt;
  const auto& desc = data.at("sdp");
  if (!desc.is_object()) return std::nullopt;
  auto type = desc.find("type");
  auto sdp = desc.find("sdp");
  if (type == desc.end() || sdp == desc.end() || !type->is_string() || !sdp->is_string()) return std::nullopt;
  if (type->get<std::string>() != "offer") return std::nullopt;
  RemoteOffer offer{sdp->get<std::string>(), std::nullopt};
  // Copied whatever its JSON type, even null; judging it is left to the binding check.
  if (auto sig = data.find("dtls_sig"); sig != data.end()) offer.dtls_sig = *sig;
  return offer;
}

std::optional<RemoteCandidate> read_candidate(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("candidate");
  if (it == data.end() || !it->is_object()) return std::nullopt;
  const auto& c = *it;
  auto text = c.find("candidate");
  if (text == c.end() || !text->is_string()) return std::nullopt;
  RemoteCandidate out;
  out.candidate = text->get<std::string>();
  if (out.candidate.empty()) return std::nullopt;
  if (auto mid = c.find("sdpMid"); mid != c.end()) {
    if (mid->is_string()) out.sdp_mid = mid->get<std::string>();
    else if (!mid->is_null()) return std::nullopt;
  }
  if (auto index = c.find("sdpMLineIndex"); index != c.end()) {
    // The range is checked before the value is narrowed: 65535 passes, while -1 or 65536 refuses
    // the whole candidate. A null or absent index leaves 0.
    if (index->is_number_integer() && index->get<std::int64_t>() >= 0 && index->get<std::int64_t>() <= 0xFFFF) {
      out.mline_index = index->get<unsigned>();
    } else if (!index->is_null()) {
      return std::nullopt;
    }
  }
  // Neither value is kept, yet a wrong type, such as a number, refuses the candidate.
  for (const char* key : {"usernameFragment", "url"}) {
    if (auto v = c.find(key); v != c.end() && !v->is_string() && !v->is_null()) return std::nullopt;
  }
  return out;
}

}  // namespace tqv_core::session
