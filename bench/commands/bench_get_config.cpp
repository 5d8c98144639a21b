// get_config from a page over the window's web channel, against an echo
// object on the same channel that answers the same text at once: the cost
// of the command table, the window check and the answer's way back, as a
// ratio of the bare channel round trip. Both run in the same web view,
// alternating in blocks; p50 and p95 of 1,000 calls each.
#include <QWebChannel>

#include <algorithm>
#include <cstdio>

#include "app/ui_event.hpp"
#include "bridge_bench.hpp"
#include "commands/bridge_page/test_pages.hpp"

namespace {

constexpr int kCalls = 1000;
constexpr int kBlock = 100;

using bridge_bench::js;
using bridge_bench::wait_for;

class Echo final : public QObject {
  Q_OBJECT
 public:
  explicit Echo(QString answer) : answer_(std::move(answer)) {}
  Q_INVOKABLE void invoke(const QString& call_id, const QString&, const QString&) {
    emit answered(call_id, true, answer_);
  }
 signals:
  void answered(const QString& call_id, bool ok, const QString& json);

 private:
  QString answer_;
};

// Per-call times of groups of 10 back-to-back calls: the page's clock steps
// by 0.1 ms, a group's span divided by 10 resolves 0.01 ms.
std::vector<double> group_times(QWebEnginePage* page) {
  std::vector<double> ends;
  for (const auto& v : js(page, "window.roundTripEnds").toList()) ends.push_back(v.toDouble());
  std::vector<double> out;
  for (std::size_t i = 0; i + 10 < ends.size(); i += 10) out.push_back((ends[i + 10] - ends[i]) / 10);
  return out;
}

std::vector<double> round_trips(QWebEnginePage* page, const char* target, int n) {
  js(page, QStringLiteral("window.roundTrips('%1', 'get_config', %2)").arg(target).arg(n));
  QVariant times;
  wait_for([&] {
    times = js(page, "window.roundTripTimes");
    return times.isValid() && !times.isNull();
  }, 60000);
  std::vector<double> out;
  for (const auto& v : times.toList()) out.push_back(v.toDouble());
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  bridge_bench::Stand stand("bench_get_config");
  if (!stand.ok()) return 1;
  auto* shell = &stand.shell();

  auto* window = shell->open_main();
  Echo echo(QString::fromStdString(
      farlin_remote_lib::config_view_json(farlin_remote_lib::config_view(*stand.app().state))));
  window->page()->webChannel()->registerObject(QStringLiteral("echo"), &echo);
  tqv_test::serve_test_pages(window->page()->profile());
  if (!stand.load_test_page(window)) return 1;
  // Warm-up, then alternating blocks so that drift hits both alike.
  round_trips(window->page(), "bridge", kBlock);
  round_trips(window->page(), "echo", kBlock);
  std::vector<double> bridge, plain, bridge10, plain10;
  auto add = [](std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); };
  for (int done = 0; done < kCalls; done += kBlock) {
    add(bridge, round_trips(window->page(), "bridge", kBlock));
    add(bridge10, group_times(window->page()));
    add(plain, round_trips(window->page(), "echo", kBlock));
    add(plain10, group_times(window->page()));
  }
  if (bridge.size() != kCalls || plain.size() != kCalls) {
    std::fprintf(stderr, "bench_get_config: %zu and %zu round trips measured\n", bridge.size(), plain.size());
    return 1;
  }
  const double b50 = percentile(bridge, 0.5), b95 = percentile(bridge, 0.95);
  const double e50 = percentile(plain, 0.5), e95 = percentile(plain, 0.95);
  std::printf("get_config over the web channel, %d calls: p50 %.3f ms, p95 %.3f ms\n", kCalls, b50, b95);
  std::printf("echo on the same channel, %d calls:       p50 %.3f ms, p95 %.3f ms\n", kCalls, e50, e95);
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  // The page's clock counts in steps of 0.1 ms; the means show what the
  // steps hide.
  std::printf("means: get_config %.4f ms, echo %.4f ms\n", mean(bridge), mean(plain));
  const double g50 = percentile(bridge10, 0.5), g95 = percentile(bridge10, 0.95);
  const double h50 = percentile(plain10, 0.5), h95 = percentile(plain10, 0.95);
  std::printf("per call in groups of 10: get_config p50 %.3f ms, p95 %.3f ms; echo p50 %.3f ms, p95 %.3f ms; "
              "ratio p50 %.2f, p95 %.2f\n", g50, g95, h50, h95, g50 / h50, g95 / h95);
  std::printf("ratio get_config/echo: p50 %.2f, p95 %.2f, mean %.2f (target <= 1.5)\n", b50 / e50, b95 / e95,
              mean(bridge) / mean(plain));

  return 0;
}

#include "bench_get_config.moc"
