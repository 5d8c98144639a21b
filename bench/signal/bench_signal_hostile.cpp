// The host against the hostile signalling server's cases, logging at trace
// level: how long a ping sent behind each case waits for its pong, counted
// from the case's first frame (or, when the case costs the connection, from
// the ping on the new one), and the process's peak resident memory.
// Reference: pings on a quiet connection, and the peak once registered.
// Targets: every pong within 1 s, peak resident memory under 150 MB.
#include <algorithm>
#include <cstdio>

#include "hostile_rig.hpp"

namespace {

using namespace std::chrono_literals;
namespace tlog = tqv_core::log;

// Formats every record, keeps none: the cost of a verbose log without its
// memory.
class CountingLogger final : public tlog::Logger {
 public:
  bool enabled(tlog::Level, std::string_view) const override { return true; }
  void log(const tlog::Record& r) override {
    ++records;
    longest = std::max(longest, r.message.size());
  }
  void flush() override {}
  std::size_t records = 0;
  std::size_t longest = 0;
};

double ms(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }
double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

}  // namespace

int main() {
  auto owned = std::make_unique<CountingLogger>();
  auto* logger = owned.get();
  if (!tlog::set_logger(std::move(owned))) return 2;
  tlog::set_max_level(tlog::LevelFilter::Trace);

  tqv_test::SignalServer server;
  tqv_test::LiveHost host(server.url());
  auto conn = tqv_test::wait_registration(server, 1, 20s);
  if (!conn) {
    std::printf("bench_signal_hostile: the host never registered\n");
    return 1;
  }

  std::chrono::microseconds quiet{0};
  for (int i = 0; i < 20; ++i) {
    auto t = tqv_test::ping_time(server, *conn, 5s);
    if (!t) return 1;
    quiet = std::max(quiet, *t);
  }
  const long base_kib = tqv_test::peak_rss_kib();

  bool ok = true;
  std::chrono::microseconds worst{0};
  for (const auto& c : tqv_test::hostile_cases()) {
    const auto conns = tqv_test::host_conns(server);
    auto cmd = c.command;
    cmd["conn"] = conns.back();
    const auto t0 = std::chrono::steady_clock::now();
    server.command(cmd);
    int answering = conns.back();
    if (c.drops) {
      auto next = tqv_test::wait_registration(server, conns.size() + 1, 20s);
      if (!next) {
        std::printf("  %-40s no reconnect\n", c.name);
        ok = false;
        continue;
      }
      answering = *next;
    }
    const auto reconnect = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    auto t = tqv_test::ping_time(server, answering, 20s);
    if (!t) {
      std::printf("  %-40s no pong\n", c.name);
      ok = false;
      continue;
    }
    // A kept connection: from the case's first frame on. After a reconnect
    // (its 1 s delay is by design): from the ping on.
    const auto since_case =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    worst = std::max(worst, c.drops ? *t : since_case);
    if (c.drops)
      std::printf("  %-40s pong %7.1f ms after the ping, reconnected in %.0f ms\n", c.name, ms(*t), ms(reconnect));
    else
      std::printf("  %-40s pong %7.1f ms after the case was sent, %.1f ms after the ping\n", c.name, ms(since_case),
                  ms(*t));
  }
  const long peak_kib = tqv_test::peak_rss_kib();
  ok = ok && host.stop();

  const bool fast = worst < 1s;
  const bool small = peak_kib > 0 && mb(peak_kib) < 150.0;
  std::printf("bench_signal_hostile: slowest pong %.1f ms (target < 1000 ms), quiet %.1f ms, ratio %.1f; "
              "peak RSS %.1f MB (target < 150 MB), %.1f MB once registered, ratio %.2f; "
              "%zu log records, longest %zu B\n",
              ms(worst), ms(quiet), ms(quiet) > 0 ? ms(worst) / ms(quiet) : 0.0, mb(peak_kib), mb(base_kib),
              base_kib > 0 ? static_cast<double>(peak_kib) / static_cast<double>(base_kib) : 0.0, logger->records,
              logger->longest);
  return ok && fast && small ? 0 : 1;
}
