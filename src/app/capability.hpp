// What a page may ask of the program itself, apart from the application's
// commands: the framework operations ("plugin:<module>|<command>") open to
// the windows "main", "accept-*" and "viewer-*", and the address scope of the
// HTTP pass-through. Everything else of the framework stays closed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace farlin_remote_lib::capability {

// "*" matches any run of characters (also none).
bool label_matches(std::string_view pattern, std::string_view label);

// The windows the framework operations are granted to.
bool window_granted(std::string_view label);

enum class FrameworkOp {
  WindowClose,
  WindowSetTitle,
  WindowSetSize,
  WindowSetFocus,
  WindowIsFullscreen,
  WindowSetFullscreen,
  EventListen,
  EventUnlisten,
  NotificationIsGranted,
  NotificationRequest,
  NotificationNotify,
  HttpFetch,
  HttpFetchCancel,
};

// The operation of `key` for the window `label`, or the refusal:
// "Command <key> not allowed by ACL" (a known module, but no grant for this
// window or this command) or "Command <key> not found".
std::expected<FrameworkOp, std::string> check_framework_call(std::string_view label, std::string_view key);

struct HttpScope {
  std::string_view server_host;   // "/api/" on it
  std::string_view server2_host;  // "/remote/api/" on it
};

// The URL as the pass-through will send it, parsed once by libcurl: https,
// no user info, exactly one of the two hosts on port 443, no backslash, no
// encoded slash, no dot segment (also written %2e), and the path under that
// host's prefix. Else "url not allowed on the configured scope: <url>".
std::expected<void, std::string> check_http_url(std::string_view url, const HttpScope& scope);

}  // namespace farlin_remote_lib::capability
