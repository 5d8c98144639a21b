// WebSocket URLs of the signalling server.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tqv_core::signal {

struct WsUrl {
  bool secure = false;   // "wss"
  std::string host;      // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;    // path and query, "/" at least
  std::string host_header() const;  // host, with ":port" when not the default
};

// Parses "ws://host[:port][/path]" or "wss://…". Plain "ws" is accepted only
// for a loopback host: the device key travels in the register message, so
// any other server must be reached over TLS.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tqv_core::signal
