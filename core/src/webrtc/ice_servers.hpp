// Turns the session's ICE server list into the URIs webrtcbin takes: one
// "stun://host:port" and any number of "turn(s)://user:credential@host:port".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqv_core::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceUris {
  std::optional<std::string> stun;  // webrtcbin holds a single STUN server
  std::vector<std::string> turn;
};

// RFC 3986 percent-encoding of everything but the unreserved characters, so a
// user of the form "timestamp:name" or a base64 credential survive the URI.
std::string percent_encode(std::string_view text);

// Accepts "stun:", "turn:" and "turns:" URLs (RFC 7064/7065), with an optional
// "?transport=udp|tcp" kept as is; other schemes are skipped.
IceUris ice_uris(const std::vector<IceServer>& servers);

}  // namespace tqv_core::webrtc
