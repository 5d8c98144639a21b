// The host against a hostile or broken signalling server: every frame it
// may send leaves the host registered (on the same connection, or on a new
// one after a reconnect), answering pings, and its log lines short.
#include <gtest/gtest.h>

#include "client_rig.hpp"
#include "hostile_rig.hpp"

namespace {

using namespace std::chrono_literals;
using tqv_test::LogCapture;
using tqv_test::SignalServer;

// Outside text is cut to a couple of hundred bytes; this leaves room for
// the line around it.
constexpr std::size_t kLongestRecord = 600;

TEST(HostileServer, EveryFrameLeavesTheHostRegisteredAndAnsweringPings) {
  LogCapture logs;
  SignalServer server;
  tqv_test::LiveHost host(server.url());
  ASSERT_TRUE(tqv_test::wait_registration(server, 1, 20s)) << "the host registered";

  for (const auto& c : tqv_test::hostile_cases()) {
    SCOPED_TRACE(c.name);
    const auto conns = tqv_test::host_conns(server);
    const int conn = conns.back();
    const auto logged = logs.count(c.level, c.log);
    const auto records = logs.records().size();

    auto cmd = c.command;
    cmd["conn"] = conn;
    server.command(cmd);
    int answering = conn;
    if (c.drops) {
      auto closed = server.wait_event(tqv_test::closed_conn(conn), 1, 20s);
      ASSERT_TRUE(closed) << "the client gave the connection up";
      if (c.close_code) {
        EXPECT_EQ((*closed)["code"], c.close_code);
      }
      auto next = tqv_test::wait_registration(server, conns.size() + 1, 20s);
      ASSERT_TRUE(next) << "the host reconnected and registered again";
      answering = *next;
    }
    EXPECT_TRUE(tqv_test::ping_time(server, answering, 20s)) << "the host answered a ping";
    EXPECT_TRUE(tqv_test::wait_log(logs, c.level, c.log, logged + c.count, 20s))
        << "expected " << c.count << " more of: " << c.log;
    if (!c.drops) {
      EXPECT_EQ(tqv_test::host_conns(server).size(), conns.size()) << "the connection stayed";
      EXPECT_EQ(server.count(tqv_test::closed_conn(conn)), 0u);
    }
    const auto all = logs.records();
    for (std::size_t i = records; i < all.size(); ++i)
      EXPECT_LE(all[i].message.size(), kLongestRecord) << all[i].message.substr(0, 120);
  }
  EXPECT_TRUE(host.stop()) << "the host service ended";
}

}  // namespace
