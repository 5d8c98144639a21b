/*
 * Splits a ws or wss URL into host, port and request target, and refuses plain ws to hosts that
 * are not loopback. parse_ws_url cuts from the outside in: scheme, authority and target first,
 * then the authority into host and port. The loopback rule comes last because it needs the
 * finished host. host_header() joins host and port again for the WebSocket handshake.
 */
#include "signal/url.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace tqv_core::signal {

std::string WsUrl::host_header() const {
  // A host with colons gets its brackets back, or they would run into the port: "::1" with port
  // 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("niepoprawny adres URL");
  auto scheme = url.substr(0, scheme_end);
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return std::unexpected("nieobslugiwany schemat adresu: " + std::string(scheme));
  }
  auto rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_start);
  out.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
  if (out.target.empty() || out.target[0] == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::unexpected("niepoprawny adres URL");

  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("niepoprawny adres URL");
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("niepoprawny adres URL");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected("brak nazwy hosta w adresie URL");
  out.port = out.secure ? 443 : 80;
  // No port, or a bare colon after the host, keeps the scheme's default.
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The whole text must be digits, so "80x" fails. The range check has to come before the cast,
    // which would turn 65536 into 0.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v == 0 || v > 65535)
      return std::unexpected("niepoprawny port w adresie URL");
    out.port = static_cast<std::uint16_t>(v);
  }
  if (!out.secure && !is_loopback_host(out.host))
    return std::unexpected("ws:// dozwolone tylko dla adresow lokalnych, uzyj wss://");
  return out;
}

}  // namespace tqv_core::signal
