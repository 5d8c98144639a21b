// The pages' policy: its directives, the script hashes, and which
// signalling addresses add their origin to connect-src.
#include "app/pages/policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/pages/table.hpp"

namespace farlin_remote_lib::pages {
namespace {

std::string directive(const std::string& policy, std::string_view name) {
  std::string key = std::string(name) + " ";
  for (std::size_t pos = 0; pos < policy.size();) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string::npos) end = policy.size();
    std::string part = policy.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.starts_with(key)) return part.substr(key.size());
    // Without a further semicolon, end is policy.size(), so this step moves past the text and ends
    // the loop.
    pos = end + 1;
  }
  return "<none>";
}

TEST(PagePolicy, SignallingOrigins) {
  struct Case {
    std::string_view url;
    std::optional<std::string> origin;
  } cases[] = {
      {"wss://signal.example.org/ws", "wss://signal.example.org"},
      {"WSS://Signal.Example.ORG:8443/remote/ws?x=1", "wss://signal.example.org:8443"},
      {"ws://127.0.0.1:39001/ws", "ws://127.0.0.1:39001"},
      {"ws://localhost:8080", "ws://localhost:8080"},
      {"ws://[::1]:9000/ws", "ws://[::1]:9000"},
      {"ws://127.1.2.3/ws", "ws://127.1.2.3"},
      {"ws://signal.example.org/ws", std::nullopt},  // plain ws only on loopback
      {"ws://127.0.0.1.evil.org/ws", std::nullopt},
      {"ws://128.0.0.1/ws", std::nullopt},
      {"ws://[::2]/ws", std::nullopt},
      {"https://signal.example.org/ws", std::nullopt},
      {"wss://user@signal.example.org/ws", std::nullopt},
      {"wss://a b/ws", std::nullopt},
      {"wss://a;script-src *", std::nullopt},  // nothing that breaks the policy text
      {"wss://a'b/ws", std::nullopt},
      {"wss://a:99999/ws", std::nullopt},
      {"wss:///ws", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_origin(c.url), c.origin) << c.url;
}

// Both hashes bring their own single quotes and must appear unchanged, in input order. The last
// check searches for 'unsafe- with its opening quote, so 'wasm-unsafe-eval' does not trip it.
TEST(PagePolicy, DirectivesServersAndHashes) {
  std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  PolicyInput in{"one.test", "two.test", hashes, {}};
  std::string p = content_policy(in);
  EXPECT_EQ(directive(p, "default-src"), "'self'");
  EXPECT_EQ(directive(p, "script-src"), "'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_EQ(directive(p, "style-src"), "'self'");
  EXPECT_EQ(directive(p, "font-src"), "'self'");
  EXPECT_EQ(directive(p, "img-src"), "'self' data: blob:");
  EXPECT_EQ(directive(p, "media-src"), "'self' blob:");
  EXPECT_EQ(directive(p, "connect-src"), "'self' wss://one.test https://one.test/api/ wss://two.test https://two.test/remote/api/");
  EXPECT_EQ(directive(p, "object-src"), "'none'");
  EXPECT_EQ(directive(p, "form-action"), "'none'");
  EXPECT_EQ(directive(p, "base-uri"), "'none'");
  // WebAssembly compilation is the one exception: no 'unsafe-eval', no 'unsafe-inline'.
  EXPECT_EQ(p.find("'unsafe-"), std::string::npos);
}

TEST(PagePolicy, ConfiguredAndEffectiveSignallingJoinConnectSrc) {
  PolicyInput in{"one.test", "two.test", {}, {"wss://own.example.net:7443/ws", "ws://127.0.0.1:4100/ws",
                                              "wss://one.test/ws", "ws://evil.example.com/ws", "wss://own.example.net:7443/x"}};
  std::string c = directive(content_policy(in), "connect-src");
  EXPECT_EQ(c, "'self' wss://one.test https://one.test/api/ wss://two.test https://two.test/remote/api/ "
               "wss://own.example.net:7443 ws://127.0.0.1:4100");
}

TEST(PagePolicy, TheBuildsHashesAreListed) {
  PolicyInput in{"one.test", "two.test", script_hashes(), {}};
  std::string s = directive(content_policy(in), "script-src");
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(script_hashes().empty());
  for (std::string_view h : script_hashes()) EXPECT_NE(s.find(h), std::string::npos) << h;
}

}  // namespace
}  // namespace farlin_remote_lib::pages
