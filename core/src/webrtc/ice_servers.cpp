/*
 * Sorts the servers' URLs by scheme into one STUN URI and a list of TURN URIs, percent-encoding
 * the login so that a ':' or '@' in it is not taken for a separator.
 */
#include "webrtc/ice_servers.hpp"

namespace tqv_core::webrtc {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would shift to a negative index into hex. ':'
  // (0x3a) becomes "%3A".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

IceUris ice_uris(const std::vector<IceServer>& servers) {
  IceUris out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const std::string_view u(url);
      if (u.starts_with("stun:")) {
        auto rest = u.substr(5);
        if (rest.starts_with("//")) rest.remove_prefix(2);
        // The first STUN URL with something after its scheme wins, and later ones are ignored.
        if (!rest.empty() && !out.stun) out.stun = "stun://" + std::string(rest);
      } else if (u.starts_with("turn:") || u.starts_with("turns:")) {
        const auto colon = u.find(':');
        const auto scheme = u.substr(0, colon);
        auto rest = u.substr(colon + 1);
        if (rest.starts_with("//")) rest.remove_prefix(2);
        if (rest.empty()) continue;
        out.turn.push_back(std::string(scheme) + "://" + percent_encode(server.username) + ":" +
                           percent_encode(server.credential) + "@" + std::string(rest));
      }
    }
  }
  return out;
}

}  // namespace tqv_core::webrtc
