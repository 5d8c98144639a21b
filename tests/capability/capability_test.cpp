// Which windows get the framework operations, which operations exist, and
// the HTTP pass-through's address scope on parsed URLs.
#include "app/capability.hpp"

#include <gtest/gtest.h>

namespace farlin_remote_lib::capability {
namespace {

// A star stands for any run of characters, even none, and the pattern has to cover the whole
// label. "accept-*" takes "accept-" but not "accept", which lacks the hyphen, nor "xaccept-1",
// which has a letter in front. In "a*b*c" against "axxbyyc" the stars take "xx" and "yy"; "axxbyy"
// fails because no final c is left.
TEST(Capability, LabelPatterns) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  } cases[] = {
      {"main", "main", true},         {"main", "main2", false},       {"main", "mai", false},
      {"accept-*", "accept-", true},  {"accept-*", "accept-s_1-x", true}, {"accept-*", "accept", false},
      {"accept-*", "xaccept-1", false}, {"viewer-*", "viewer-123456789", true}, {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},     {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  for (std::string_view l : {"main", "accept-abc", "viewer-123456789"}) EXPECT_TRUE(window_granted(l)) << l;
  // Near misses: case counts ("Main"), "main" allows nothing after it ("mainx"), and "viewer" and
  // "accept" lack the hyphen.
  for (std::string_view l : {"settings", "Main", "", "viewer", "mainx", "accept"}) EXPECT_FALSE(window_granted(l)) << l;
}

// The error text tells two refusals apart. "not allowed by ACL" answers a key of a known module
// that this window may not use, or that no window may; "not found" answers an unknown module or a
// key of the wrong form, such as "plugin:window" without an operation. The label matters as well
// as the key: closing is granted to "accept-s1" and refused to "settings".
TEST(Capability, FrameworkOperationsPerWindow) {
  struct Case {
    std::string_view label, key;
    std::expected<FrameworkOp, std::string> want;
  } cases[] = {
      {"viewer-123456789", "plugin:window|set_title", FrameworkOp::WindowSetTitle},
      {"viewer-123456789", "plugin:window|set_size", FrameworkOp::WindowSetSize},
      {"viewer-123456789", "plugin:window|set_fullscreen", FrameworkOp::WindowSetFullscreen},
      {"viewer-123456789", "plugin:window|is_fullscreen", FrameworkOp::WindowIsFullscreen},
      {"accept-s1", "plugin:window|close", FrameworkOp::WindowClose},
      {"main", "plugin:window|set_focus", FrameworkOp::WindowSetFocus},
      {"main", "plugin:event|listen", FrameworkOp::EventListen},
      {"main", "plugin:event|unlisten", FrameworkOp::EventUnlisten},
      {"main", "plugin:notification|is_permission_granted", FrameworkOp::NotificationIsGranted},
      {"main", "plugin:notification|request_permission", FrameworkOp::NotificationRequest},
      {"main", "plugin:notification|notify", FrameworkOp::NotificationNotify},
      {"main", "plugin:http|fetch", FrameworkOp::HttpFetch},
      // A window outside the three patterns has no framework operation.
      {"settings", "plugin:window|close", std::unexpected("Command plugin:window|close not allowed by ACL")},
      {"settings", "plugin:event|listen", std::unexpected("Command plugin:event|listen not allowed by ACL")},
      // Closed to every page: updater, process, autostart, new windows, moving.
      {"main", "plugin:updater|check", std::unexpected("Command plugin:updater|check not allowed by ACL")},
      {"main", "plugin:process|exit", std::unexpected("Command plugin:process|exit not allowed by ACL")},
      {"main", "plugin:process|restart", std::unexpected("Command plugin:process|restart not allowed by ACL")},
      {"main", "plugin:autostart|enable", std::unexpected("Command plugin:autostart|enable not allowed by ACL")},
      {"main", "plugin:webview|create_webview_window", std::unexpected("Command plugin:webview|create_webview_window not allowed by ACL")},
      {"viewer-1", "plugin:window|set_position", std::unexpected("Command plugin:window|set_position not allowed by ACL")},
      {"main", "plugin:app|exit", std::unexpected("Command plugin:app|exit not allowed by ACL")},
      // Unknown modules and malformed keys.
      {"main", "plugin:shell|open", std::unexpected("Command plugin:shell|open not found")},
      {"main", "plugin:window", std::unexpected("Command plugin:window not found")},
      {"main", "plugin:|close", std::unexpected("Command plugin:|close not found")},
      {"main", "get_config", std::unexpected("Command get_config not found")},
  };
  // Two std::expected values are equal only if both hold the same operation or both hold the same
  // error, so a refusal with the wrong text fails too.
  for (const auto& c : cases) EXPECT_EQ(check_framework_call(c.label, c.key), c.want) << c.label << " " << c.key;
}

// A URL passes only with https, a configured host, the default port, no user part and a path below
// that host's prefix. Host case is ignored and an explicit :443 is accepted. Dot segments are
// refused, plain or percent-encoded, and not resolved first: "/api/./x" fails although it would
// end up below "/api/". Encoded slashes and backslashes in the path are refused as well.
TEST(Capability, HttpScope) {
  const HttpScope scope{"one.test", "two.test"};
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://one.test/api/login", true},
      {"https://ONE.test/api/v1/devices?x=1", true},
      {"https://one.test:443/api/x", true},
      {"https://two.test/remote/api/login", true},
      {"https://one.test/api/", true},
      {"https://one.test/download/latest.json", false},  // the same host, another path
      {"https://one.test/api", false},
      {"https://one.test/apix/y", false},
      {"https://two.test/api/login", false},  // each server has its own prefix
      {"https://one.test/remote/api/login", false},
      {"https://one.test/api/../download", false},
      {"https://one.test/api/%2e%2e/download", false},
      {"https://one.test/api/%2E%2e/download", false},
      {"https://one.test/api/./x", false},
      {"https://one.test/api/.%2e/x", false},
      {"https://one.test/api\\..\\download", false},
      {"https://one.test\\@evil.test/api/x", false},
      {"https://one.test/api/a%2fb", false},
      {"https://one.test/api/a%5Cb", false},
      {"https://user@one.test/api/x", false},
      {"https://user:pw@one.test/api/x", false},
      {"https://one.test@evil.test/api/x", false},
      {"https://one.test:8443/api/x", false},
      {"http://one.test/api/x", false},
      {"HTTP://one.test/api/x", false},
      {"wss://one.test/api/x", false},
      {"https://evil.test/api/x", false},
      {"https://one.test.evil.test/api/x", false},
      {"https://one.test /api/x", false},
      {"/api/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_http_url(c.url, scope);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + std::string(c.url));
  }
}

}  // namespace
}  // namespace farlin_remote_lib::capability
