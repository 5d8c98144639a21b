/*
 * Checks how the signal address is chosen: a stored default is probed and gives way to the
 * fallback when its own host cannot be reached and the fallback's can. No outside network is
 * needed. Port supplies loopback addresses that accept, refuse or hang, and FakeDns maps host
 * names to them, counts the look-ups and wraps itself into the ProbeOptions passed to
 * resolve_signal_url or host_reachable. The tests then compare the address, the look-ups, the time
 * taken and the warnings.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "config/server_hosts.hpp"
#include "config/signal_url.hpp"
#include "support/log_capture.hpp"

namespace {

using farlin_remote_lib::config::default_signal_url;
using farlin_remote_lib::config::fallback_signal_url;
using farlin_remote_lib::config::host_reachable;
using farlin_remote_lib::config::ProbeOptions;
using farlin_remote_lib::config::resolve_signal_url;
using farlin_remote_lib::config::SocketAddress;
using Clock = std::chrono::steady_clock;

// A loopback socket standing in for a server's port 443.
class Port {
 public:
  enum Kind {
    Listening,
    Refusing,  // bound, not listening: the connection is refused at once
    Silent,    // listening with a full queue: the connection attempt hangs
  };
  explicit Port(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one. getsockname reads it back, and address_ may be
    // filled in only after that.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_.len = sizeof a;
    std::memcpy(&address_.storage, &a, sizeof a);
    // The bound socket stays open and keeps the port from being taken by a listener elsewhere.
    if (kind == Refusing) return;
    EXPECT_EQ(::listen(fd_, kind == Silent ? 0 : 8), 0);
    if (kind == Silent) {
      // One connection that is never accepted fills a queue of length 0.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // This succeeds without an accept, because the kernel completes the handshake by itself;
      // later attempts find the queue full.
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~Port() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  const SocketAddress& address() const { return address_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  SocketAddress address_;
};

// A resolver that knows a few host names and counts its calls.
struct FakeDns {
  std::map<std::string, std::vector<SocketAddress>> names;
  // Shared with the resolver made in options(), which may be copied or run on another thread and
  // still counts here.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  ProbeOptions options(std::chrono::milliseconds connect_limit = std::chrono::milliseconds(3000)) const {
    ProbeOptions o;
    o.connect_limit = connect_limit;
    // Captures copies, so the resolver does not depend on this object's lifetime. An unknown name
    // is an error, while a known name with an empty list is a success without addresses.
    o.resolve = [names = names, calls = calls](const std::string& host, std::uint16_t port)
        -> std::expected<std::vector<SocketAddress>, std::string> {
      ++*calls;
      // The probe asks for 443, but connects to the port inside the returned address, which is how
      // it ends up at a Port.
      EXPECT_EQ(port, 443);
      auto it = names.find(host);
      if (it == names.end()) return std::unexpected(std::string("Name or service not known"));
      return it->second;
    };
    return o;
  }
};

const std::string kPrimary(farlin_remote_lib::config::kServerHost);
const std::string kSecond(farlin_remote_lib::config::kServer2Host);

TEST(SignalFallback, DevelopmentBuildNamesHostsUnderInvalid) {
  EXPECT_EQ(default_signal_url(), "wss://" + kPrimary + "/ws");
  EXPECT_EQ(fallback_signal_url(), "wss://" + kSecond + "/remote/ws");
}

TEST(SignalFallback, DefaultUpNoWarning) {
  tqv_test::LogCapture log;
  Port up(Port::Listening), second(Port::Listening);
  FakeDns dns{{{kPrimary, {up.address()}}, {kSecond, {second.address()}}}};
  EXPECT_EQ(resolve_signal_url(default_signal_url(), dns.options()), default_signal_url());
  // One look-up: the fallback's host is not even resolved while the default answers.
  EXPECT_EQ(*dns.calls, 1);
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, ""), 0u);
}

TEST(SignalFallback, DefaultDownFallbackUpOneWarning) {
  tqv_test::LogCapture log;
  Port down(Port::Refusing), second(Port::Listening);
  FakeDns dns{{{kPrimary, {down.address()}}, {kSecond, {second.address()}}}};
  EXPECT_EQ(resolve_signal_url(default_signal_url(), dns.options()), fallback_signal_url());
  // One record of any level, so the switch is reported once and nothing else is logged.
  ASSERT_EQ(log.records().size(), 1u);
  const auto r = log.records()[0];
  EXPECT_EQ(r.level, tqv_core::log::Level::Warn);
  EXPECT_EQ(r.target, "farlin_remote_lib::config");
  EXPECT_EQ(r.message, kPrimary + " nieosiągalne, łączę przez " + kSecond);

  // An unknown name counts as down too.
  FakeDns only_second{{{kSecond, {second.address()}}}};
  EXPECT_EQ(resolve_signal_url(default_signal_url(), only_second.options()), fallback_signal_url());
}

TEST(SignalFallback, BothDownGivesTheDefaultWithinTheBound) {
  tqv_test::LogCapture log;
  Port a(Port::Silent), b(Port::Silent), c(Port::Silent), d(Port::Silent);
  FakeDns dns{{{kPrimary, {a.address(), b.address()}}, {kSecond, {c.address(), d.address()}}}};
  const auto limit = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  EXPECT_EQ(resolve_signal_url(default_signal_url(), dns.options(limit)), default_signal_url());
  const auto took = Clock::now() - start;
  // Four attempts, each given up at the limit.
  EXPECT_GE(took, 4 * limit - std::chrono::milliseconds(20));
  EXPECT_LT(took, 4 * limit + std::chrono::seconds(2));
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, ""), 0u);
}

TEST(SignalFallback, AnyOtherStoredAddressIsUsedWithoutAProbe) {
  Port up(Port::Listening);
  FakeDns dns{{{kPrimary, {up.address()}}}};
  // The comparison with the default is exact: one more slash or an upper-case scheme already makes
  // it another address, returned as stored with no look-up.
  for (const std::string& stored :
       {default_signal_url() + "/", std::string("WSS://") + kPrimary + "/ws", std::string("wss://other.example/ws"),
        std::string()}) {
    EXPECT_EQ(resolve_signal_url(stored, dns.options()), stored);
  }
  EXPECT_EQ(*dns.calls, 0);
}

TEST(SignalFallback, AtMostTheFirstTwoAddressesAreTried) {
  Port r1(Port::Refusing), r2(Port::Refusing), up(Port::Listening);
  // The listening address is third and is not reached; in second position, below, it is found.
  FakeDns third{{{"h", {r1.address(), r2.address(), up.address()}}}};
  EXPECT_FALSE(host_reachable("wss://h/ws", third.options()));
  FakeDns second{{{"h", {r1.address(), up.address(), r2.address()}}}};
  EXPECT_TRUE(host_reachable("wss://h/ws", second.options()));
  // An address without a path still yields the host h.
  FakeDns no_path{{{"h", {up.address()}}}};
  EXPECT_TRUE(host_reachable("wss://h", no_path.options()));
  FakeDns none{{{"h", {}}}};
  EXPECT_FALSE(host_reachable("wss://h/ws", none.options()));
}

TEST(SignalFallback, WithoutTheSecureSchemeFalseAtOnce) {
  FakeDns dns{{}};
  // The scheme must match letter for letter from the first character: upper case or a leading
  // space fails before any look-up.
  for (const char* url : {"ws://h/ws", "https://h/ws", "", "WSS://h/ws", " wss://h/ws"}) {
    EXPECT_FALSE(host_reachable(url, dns.options())) << url;
  }
  EXPECT_EQ(*dns.calls, 0);
}

TEST(SignalFallback, SilentResolverGivesUpAfterThreeSeconds) {
  // The resolver thread stays blocked until the test lets it go; the probe
  // must not wait for it.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // Held by the resolver as well, since its thread may still be blocked in here after the test has
  // returned.
  auto gate = std::make_shared<Gate>();
  ProbeOptions o;
  o.resolve = [gate](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    std::unique_lock lock(gate->m);
    // The 30 s cap ends the thread even if the gate is never opened.
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    return std::vector<SocketAddress>{};
  };
  const auto start = Clock::now();
  // No limit is set in the options, so the defaults apply and the probe gives up after about three
  // seconds.
  EXPECT_FALSE(host_reachable("wss://h/ws", o));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2990));
  EXPECT_LT(took, std::chrono::seconds(6));
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
}

}  // namespace
