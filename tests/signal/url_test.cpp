/*
 * Checks the signalling client's pure functions with tables of input and expected result:
 * splitting and refusing WebSocket addresses, the delay before a reconnect, and the exact JSON of
 * outgoing messages.
 */
#include <gtest/gtest.h>

#include "signal/signal_client.hpp"
#include "signal/url.hpp"

namespace {

using tqv_core::signal::parse_ws_url;

TEST(WsUrl, ParsesAndRefuses) {
  struct Case {
    const char* url;
    bool ok;
    bool secure;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
    // Used by the refused rows only, as a part of the error text; those rows leave the parsed
    // fields blank because they are not compared.
    const char* error_part;
  };
  // Without a port, wss gives 443 and ws gives 80, and host_header leaves the port out. A fragment
  // is dropped, a bare query gets a leading slash, and an IPv6 host loses its brackets in host but
  // keeps them in the header.
  const Case cases[] = {
      {"wss://signal.example.com", true, true, "signal.example.com", 443, "/", "signal.example.com", ""},
      {"wss://signal.example.com:8443/ws?x=1#frag", true, true, "signal.example.com", 8443, "/ws?x=1",
       "signal.example.com:8443", ""},
      {"ws://127.0.0.1:9000/", true, false, "127.0.0.1", 9000, "/", "127.0.0.1:9000", ""},
      {"ws://localhost", true, false, "localhost", 80, "/", "localhost", ""},
      {"ws://[::1]:81/a", true, false, "::1", 81, "/a", "[::1]:81", ""},
      {"wss://host?q", true, true, "host", 443, "/?q", "host", ""},
      // Plain ws only on loopback: the device key travels in the register message.
      {"ws://signal.example.com/", false, false, "", 0, "", "", "ws:// dozwolone tylko"},
      {"ws://10.0.0.1/", false, false, "", 0, "", "", "ws:// dozwolone tylko"},
      {"http://127.0.0.1/", false, false, "", 0, "", "", "nieobslugiwany schemat"},
      {"127.0.0.1:80", false, false, "", 0, "", "", "niepoprawny adres"},
      {"wss://:443/", false, false, "", 0, "", "", "brak nazwy hosta"},
      {"wss://h:0/", false, false, "", 0, "", "", "niepoprawny port"},
      {"wss://h:70000/", false, false, "", 0, "", "", "niepoprawny port"},
      {"wss://h:12ab/", false, false, "", 0, "", "", "niepoprawny port"},
      {"wss://user@h/", false, false, "", 0, "", "", "niepoprawny adres"},
  };
  for (const auto& c : cases) {
    auto r = parse_ws_url(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.url << ": " << r.error();
      // A refused address has no value, so the field checks below must not run.
      continue;
    }
    EXPECT_EQ(r->secure, c.secure) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(r->host_header(), c.host_header) << c.url;
  }
}

TEST(SignalClient, ReconnectDelays) {
  using tqv_core::signal::reconnect_delay_secs;
  // The delay doubles from 1 s: attempt 4 waits 16 s, and attempt 5 would wait 32 s but is held at
  // 30. Attempts 31 and 4294967295 show that large counts do not wrap.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {31, 30}, {4294967295u, 30}};
  for (auto [attempt, delay] : cases) EXPECT_EQ(reconnect_delay_secs(attempt), delay) << attempt;
}

TEST(SignalClient, OutgoingTexts) {
  using tqv_core::records::SignalOut;
  using tqv_core::signal::signal_out_to_text;
  // Whole strings are compared, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(signal_out_to_text(SignalOut{SignalOut::Ping{}}), R"({"t":"ping"})");
  EXPECT_EQ(signal_out_to_text(SignalOut{SignalOut::Pong{}}), R"({"t":"pong"})");
  EXPECT_EQ(signal_out_to_text(SignalOut{SignalOut::Bye{"s1", "timeout"}}), R"({"t":"bye","session":"s1","reason":"timeout"})");
}

}  // namespace
