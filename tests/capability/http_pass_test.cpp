// The HTTP pass-through against a loopback TLS server: a request in scope
// goes out with TLS verified, one out of scope never leaves, and malformed
// requests are refused before any network.
#include "app/http_pass.hpp"

#include <gtest/gtest.h>

#include "signal_server.hpp"
#include "support/log_capture.hpp"
#include "support/cert_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_scale.hpp"
#include "update_server.hpp"

namespace farlin_remote_lib::http_pass {
namespace {

class HttpPass : public tqv_test::CertSuite<> {
 protected:
  // The limits grow with the run's wait scale: a fetch that timed out
  // under a sanitizer would fail in another way than the one tested.
  Options options(int port, bool with_ca = true) const {
    Options o;
    o.connect = tqv_test::scaled(std::chrono::milliseconds(5000));
    o.total = tqv_test::scaled(std::chrono::milliseconds(10000));
    if (with_ca) o.extra_ca = (certs_->path() / "ca.pem").string();
    o.resolve = std::make_pair(std::string("127.0.0.1"), port);
    return o;
  }
  static std::vector<std::string> paths(const tqv_test::UpdateServer& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events())
      if (e.value("ev", "") == "request") out.push_back(e.value("path", ""));
    return out;
  }
  // The test certificate names "localhost"; the second server is never reached.
  const capability::HttpScope scope_{"localhost", "other.example"};
};

TEST_F(HttpPass, InScopeGoesOutVerifiedOutOfScopeNever) {
  tqv_test::UpdateServer server(certs_->path() / "server.pem", certs_->path() / "server.key");
  Request get{"https://localhost/api/devices?x=1", "GET", {{"Accept", "application/json"}}, ""};
  auto r = fetch(get, scope_, options(server.port()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);  // the fixture knows no account API; the request reached it

  Request post{"https://localhost/api/login", "POST", {{"Content-Type", "application/json"}}, "{\"a\":1}"};
  auto p = fetch(post, scope_, options(server.port()));
  ASSERT_TRUE(p) << p.error();

  // Without the test CA the server's certificate is not trusted.
  EXPECT_FALSE(fetch(get, scope_, options(server.port(), false)));

  for (std::string url : {"https://localhost/download/latest.json", "https://localhost/api/../download/latest.json",
                          "https://localhost/api/%2e%2e/pkg/pkg.bin"}) {
    auto refused = fetch(Request{url, "GET", {}, ""}, scope_, options(server.port()));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "url not allowed on the configured scope: " + url);
  }
  std::vector<std::string> seen = paths(server);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/devices"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/login"), 1);
  for (const auto& s : seen) EXPECT_TRUE(s.starts_with("/api/")) << s;
}

TEST_F(HttpPass, MalformedRequestsAreRefusedFirst) {
  const Options o = options(tqv_test::closed_port());
  struct Case {
    Request request;
    std::string error;
  } cases[] = {
      {{"https://localhost/api/x", "TRACE", {}, ""}, "bad method"},
      {{"https://localhost/api/x", "get", {}, ""}, "bad method"},
      {{"https://localhost/api/x", "GET", {{"X-A", "1\r\nHost: evil"}}, ""}, "bad header"},
      {{"https://localhost/api/x", "GET", {{"Bad Name", "1"}}, ""}, "bad header"},
      {{"https://localhost/api/x", "GET", {{"", "1"}}, ""}, "bad header"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.request, scope_, o);
    ASSERT_FALSE(r) << c.request.method;
    EXPECT_EQ(r.error(), c.error);
  }
  // In scope and well formed, but nobody listens: a transfer failure.
  EXPECT_FALSE(fetch(Request{"https://localhost/api/x", "GET", {}, ""}, scope_, o));
}

// A page polling a server it cannot reach: the log has one line per kind of
// failure until the kind changes, and a success starts afresh.
TEST_F(HttpPass, EachKindOfFailureIsLoggedOnceUntilItChanges) {
  tqv_test::UpdateServer server(certs_->path() / "server.pem", certs_->path() / "server.key");
  const Options closed = options(tqv_test::closed_port());
  const Options untrusted = options(server.port(), false);
  const Options good = options(server.port());
  struct Step {
    const Options* options;
    bool ok;
    std::size_t lines;  // failure lines in the log after this step
  };
  const Step steps[] = {
      {&good, true, 0},  // whatever failed before in this process is forgotten
      {&closed, false, 1}, {&closed, false, 1}, {&closed, false, 1},  // the 30 s poll: one line
      {&untrusted, false, 2}, {&untrusted, false, 2},                 // another kind: one more
      {&closed, false, 3},                                            // changed back
      {&good, true, 3}, {&closed, false, 4},                          // after a success: again
  };
  tqv_test::LogCapture logs;
  const Request get{"https://localhost/api/devices", "GET", {}, ""};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(fetch(get, scope_, *steps[i].options).has_value(), steps[i].ok) << "step " << i;
    EXPECT_EQ(logs.count(tqv_core::log::Level::Warn, "http: "), steps[i].lines) << "step " << i;
  }
}

}  // namespace
}  // namespace farlin_remote_lib::http_pass
