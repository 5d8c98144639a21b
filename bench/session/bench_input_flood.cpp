// A viewer flooding pointer moves (10,000 a second for 2 s) into the
// session's control reader, with the real X11 platform on a private Xvfb
// screen: how long after the flood's last move the pointer is there (the
// lag the desktop sees), and how much the process grew meanwhile.
//
// Reference, in the same run and interleaved round by round: the same flood
// dispatched frame by frame (each move looked at and injected by itself), as
// a reader without merging does. The ratio is reference lag / reader lag.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Ours first: Xlib's macros (None, Status) would break the platform headers.
#include "async/runtime.hpp"
#include "platform/x11/x11_platform.hpp"
#include "session/task/control_reader.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>

using namespace tqv_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 10000;  // moves per second
constexpr auto kFlood = 2s;
constexpr int kRounds = 3;

session::SessionSharedPtr make_session(const platform::PlatformPtr& platform) {
  auto [stx, srx] = async::make_queue<records::SignalOut>();
  auto [etx, erx] = async::make_queue<host::SessionEvent>();
  static std::vector<std::shared_ptr<void>> keep;  // the receivers live as long as the run
  keep.push_back(std::make_shared<decltype(srx)>(std::move(srx)));
  keep.push_back(std::make_shared<decltype(erx)>(std::move(erx)));
  auto shared = std::make_shared<session::SessionShared>("b1", "v1", platform, std::move(stx), std::move(etx));
  shared->dtls_verified = true;
  records::Perm perm;
  perm.input = true;
  shared->perm->set(perm);
  return shared;
}

// The reference: every frame admitted and dispatched by itself.
boost::asio::awaitable<void> frame_by_frame(session::SessionSharedPtr s, async::QueueReceiver<webrtc::ChannelEvent> rx,
                                            async::QueueSender<session::SessionMsg> inbox) {
  while (auto event = co_await rx.recv()) {
    if (auto* text = std::get_if<webrtc::ChannelText>(&*event)) session::on_control_payload(*s, text->text, inbox);
  }
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Result {
  double lag_s = 0;
  long grew_kb = 0;
};

// One flood; the pointer's last position differs from every earlier one.
Result flood(bool merged, const std::string& display, const platform::PlatformPtr& platform, async::Runtime& runtime,
             int round) {
  auto s = make_session(platform);
  auto [itx, irx] = async::make_queue<session::SessionMsg>();
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  auto task = merged ? session::on_control_message(s, std::move(rx), itx) : frame_by_frame(s, std::move(rx), itx);
  auto done = async::spawn(runtime.executor(), std::move(task), "flood");
  const long rss_before = rss_kb();
  long rss_peak = rss_before;
  const int total = static_cast<int>(kRate * std::chrono::duration<double>(kFlood).count());
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
    const double x = i + 1 == total ? 0.9 : 0.1 + 0.5 * (i % 1000) / 1000.0;
    tx.send(webrtc::ChannelText{fmt::format(R"({{"t":"mm","x":{},"y":{}}})", x, 0.2 + 0.01 * round)});
    if (i % 1000 == 0) rss_peak = std::max(rss_peak, rss_kb());
  }
  const auto last_sent = Clock::now();
  const int want_x = static_cast<int>(0.9 * 1919 + 0.5), want_y = static_cast<int>((0.2 + 0.01 * round) * 1079 + 0.5);
  Display* d = XOpenDisplay(display.c_str());
  Result r;
  for (;;) {
    Window root_ret = 0, child = 0;
    int rx_ = 0, ry_ = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx_, &ry_, &wx, &wy, &mask);
    rss_peak = std::max(rss_peak, rss_kb());
    if (std::abs(rx_ - want_x) <= 1 && std::abs(ry_ - want_y) <= 1) break;
    if (Clock::now() - last_sent > 120s) break;
    std::this_thread::sleep_for(1ms);
  }
  r.lag_s = std::chrono::duration<double>(Clock::now() - last_sent).count();
  r.grew_kb = rss_peak - rss_before;
  XCloseDisplay(d);
  tx = {};
  done.wait_for(120s);
  return r;
}

}  // namespace

int main() {
  tqv_test::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::puts("bench_input_flood: no Xvfb, skipped");
    return 0;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  platform::PlatformPtr platform =
      std::make_shared<platform::x11::X11Platform>(platform::x11::X11PlatformOptions{.display_name = xvfb.display()});
  async::Runtime runtime;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("bench_input_flood: %d moves/s for %.0f s, load average %.2f %.2f %.2f\n", kRate,
              std::chrono::duration<double>(kFlood).count(), load[0], load[1], load[2]);
  std::vector<double> ratios, lags, ref_lags;
  for (int round = 0; round < kRounds; ++round) {
    // Which goes first alternates, so that neither always meets a warmer server.
    Result reader, reference;
    if (round % 2 == 0) {
      reader = flood(true, xvfb.display(), platform, runtime, round);
      reference = flood(false, xvfb.display(), platform, runtime, round);
    } else {
      reference = flood(false, xvfb.display(), platform, runtime, round);
      reader = flood(true, xvfb.display(), platform, runtime, round);
    }
    std::printf("round %d: reader lag %.3f s (+%ld kB), frame by frame %.3f s (+%ld kB)\n", round, reader.lag_s,
                reader.grew_kb, reference.lag_s, reference.grew_kb);
    lags.push_back(reader.lag_s);
    ref_lags.push_back(reference.lag_s);
    ratios.push_back(reference.lag_s / std::max(reader.lag_s, 1e-3));
  }
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("min {:.3f} median {:.3f} max {:.3f}", v.front(), v[v.size() / 2], v.back());
  };
  std::printf("reader lag s: %s\n", summary(lags).c_str());
  std::printf("frame-by-frame lag s: %s\n", summary(ref_lags).c_str());
  std::printf("ratio frame-by-frame / reader: %s\n", summary(ratios).c_str());
  getloadavg(load, 3);
  std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
