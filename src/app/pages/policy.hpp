// The pages' content security policy. One policy for every page; besides
// the two servers' signalling and account origins it admits the signalling
// address saved in the settings and the one in use (a server of the user's
// own, or the local server of a development run).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace farlin_remote_lib::pages {

struct PolicyInput {
  std::string_view server_host;
  std::string_view server2_host;
  std::span<const std::string_view> script_hashes;
  // Signalling URLs (stored and effective); each gives its origin when
  // `signal_origin` admits it.
  std::vector<std::string> signal_urls;
};

// "wss://host[:port]" of a wss URL; "ws://host[:port]" of a ws URL only for a
// loopback host (localhost, 127.0.0.0/8, [::1]); none otherwise, also for
// anything that would break the policy's syntax.
std::optional<std::string> signal_origin(std::string_view url);

std::string content_policy(const PolicyInput& in);

}  // namespace farlin_remote_lib::pages
