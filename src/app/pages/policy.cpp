/*
 * Builds the Content-Security-Policy text for the pages from the two server hosts, the configured
 * signal addresses and the script hashes. Each signal address is first reduced to a bare origin by
 * a strict parser, and one it refuses is left out without an error. The strictness matters because
 * the result is pasted into a text where spaces and semicolons separate the parts.
 */
#include "app/pages/policy.hpp"

#include <algorithm>
#include <cctype>

namespace farlin_remote_lib::pages {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Expects a host already in lower case, as signal_origin passes it.
bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c with four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // The bound includes the end, so a trailing dot yields one more, empty part: "127.0.0.1." is
  // refused, as is "127.1" with its two parts.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    // At most three digits also keeps the stoi below from throwing.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> signal_origin(std::string_view url) {
  std::string u = lower(url.substr(0, std::min<std::size_t>(url.size(), 6)));
  bool secure;
  std::size_t rest;
  if (u.starts_with("wss://")) {
    secure = true;
    rest = 6;
  } else if (u.starts_with("ws://")) {
    secure = false;
    rest = 5;
  } else {
    return std::nullopt;
  }
  std::string_view tail = url.substr(rest);
  std::string_view authority = tail.substr(0, tail.find_first_of("/?#"));
  // An "@" would mean user info in front of the host, which has no place in a policy source.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, since the origin needs them and the colons inside must
    // not be taken for the port's.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (lower(host) != "[::1]") return std::nullopt;  // the only bracketed host admitted
  } else {
    // Split at the first colon, so an IPv6 address without brackets leaves colons in the port and
    // fails the digit test.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5)
    return std::nullopt;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  std::string h = lower(host);
  if (!secure && !is_loopback(h)) return std::nullopt;
  std::string origin = (secure ? "wss://" : "ws://") + h;
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

std::string content_policy(const PolicyInput& in) {
  std::string s1(in.server_host), s2(in.server2_host);
  std::vector<std::string> connect = {"'self'", "wss://" + s1, "https://" + s1 + "/api/", "wss://" + s2,
                                      "https://" + s2 + "/remote/api/"};
  // An origin already listed, such as that of the first server, is not added twice.
  for (const std::string& url : in.signal_urls)
    if (auto o = signal_origin(url); o && std::find(connect.begin(), connect.end(), *o) == connect.end())
      connect.push_back(*o);
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    // Both branches yield out itself, with a space added first unless it is still empty, so there
    // is no space at either end.
    for (const auto& s : v) (out.empty() ? out : out += ' ') += s;
    return out;
  };
  // 'wasm-unsafe-eval' admits compiling WebAssembly (the pages' Argon2) and
  // nothing else: eval and inline scripts stay refused.
  std::vector<std::string> script = {"'self'", "'wasm-unsafe-eval'"};
  // Taken over unchanged, so each hash must already carry the single quotes that the policy syntax
  // requires.
  for (std::string_view h : in.script_hashes) script.emplace_back(h);
  // frame-ancestors is left out: a policy in a <meta> element cannot carry it.
  return "default-src 'self'; script-src " + join(script) +
         "; style-src 'self'; font-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src " +
         join(connect) + "; object-src 'none'; form-action 'none'; base-uri 'none'";
}

}  // namespace farlin_remote_lib::pages
