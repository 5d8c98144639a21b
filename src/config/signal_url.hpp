// The two signalling addresses and the choice between them: when the stored
// address is the default one and the default server cannot be reached but
// the second one can, the host service connects through the second one.
// Every call probes again; nothing is remembered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace farlin_remote_lib::config {

inline constexpr std::string_view kConfigLogTarget = "farlin_remote_lib::config";

// "wss://<server>/ws" and "wss://<second server>/remote/ws".
const std::string& default_signal_url();
const std::string& fallback_signal_url();

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// Host name and port to socket addresses in the resolver's order, or an
// error text.
using Resolver =
    std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;

struct ProbeOptions {
  Resolver resolve;  // none: the system resolver
  std::uint16_t port = 443;
  // The system resolver has no time limit of its own; offline it can take
  // tens of seconds, so the answer is given up on after this.
  std::chrono::milliseconds resolve_limit{3000};
  std::chrono::milliseconds connect_limit{3000};
};

// Whether a bare TCP connection to the address's host can be opened: false
// at once for an address not beginning with "wss://"; else the host (the
// text up to the first "/") is resolved and at most the first two addresses
// are tried. Blocks for up to resolve_limit + 2 * connect_limit: never call
// it on the GUI thread.
bool host_reachable(std::string_view url, const ProbeOptions& options = {});

// The address to use for the stored one; never fails. Only the exact
// default address is ever probed (at most about 18 s with the default
// limits). The warning names both servers.
std::string resolve_signal_url(std::string_view stored, const ProbeOptions& options = {});

// The system resolver with a port (getaddrinfo, TCP).
std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

}  // namespace farlin_remote_lib::config
