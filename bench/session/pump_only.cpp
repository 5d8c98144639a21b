// The session benchmark's reference host: the same X11 capture and pump as a
// session (capture thread "tqv-dxgi", encoder thread "tqv-encoder", track
// writer on a runtime), with a track that only counts what it is given
// instead of WebRTC. Its CPU beside a real session's shows the share of the
// WebRTC path (RTP packetising, SRTP, ICE, the session's own work).
//   tqv_bench_pump_only [--bitrate N] [--fps N] [--max-qp N]
// Captures display 0 of $DISPLAY at its full width with the settings a
// session in automatic mode gives the pump. JSON lines on stdout:
// {"t":"ready","w":…,"h":…} once the capture runs; stdin {"t":"latency"}
// answers as the test host does ({"t":"latency","n","p50","p95","sent",
// "refined","bytes"}, counted since the last question; latency is capture ->
// sample written), {"t":"quit"} ends it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "media/pump.hpp"
#include "platform/host_platform.hpp"
#include "support/json_lines.hpp"

namespace {

using namespace tqv_core;
using namespace std::chrono_literals;
using nlohmann::json;

class CountingTrack final : public media::VideoTrack {
 public:
  std::expected<void, std::string> write_sample(media::VideoSample sample, uint32_t, uint8_t) override {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sample.timestamp).count();
    std::lock_guard lock(mutex_);
    latencies_.push_back(ms);
    bytes_ += sample.data.size();
    return {};
  }
  json answer() {
    std::vector<double> v;
    uint64_t bytes = 0;
    {
      std::lock_guard lock(mutex_);
      v.swap(latencies_);
      bytes = std::exchange(bytes_, 0);
    }
    std::sort(v.begin(), v.end());
    auto pct = [&v](double p) { return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)]; };
    // Every sample goes through the track here, the refinement encoder's too.
    return {{"t", "latency"}, {"n", v.size()}, {"p50", pct(0.5)}, {"p95", pct(0.95)}, {"sent", v.size()},
            {"refined", 0}, {"bytes", bytes}};
  }

 private:
  std::mutex mutex_;
  std::vector<double> latencies_;
  uint64_t bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  uint32_t bitrate = 20'000'000, fps = 30, max_qp = 36;
  tqv_test::lines::Options opts("tqv_bench_pump_only");
  opts.number("--bitrate", "N", bitrate).number("--fps", "N", fps).number("--max-qp", "N", max_qp);
  opts.parse_or_exit(argc, argv);
  tqv_test::lines::log_to_stderr(log::LevelFilter::Info);

  async::Runtime runtime;
  auto platform = platform::make_host_platform();
  const auto screens = platform->displays();
  if (screens.empty()) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const uint32_t width = screens[0].w;
  auto shared = std::make_shared<media::PumpShared>(width);
  media::PumpSettings settings;
  settings.max_qp_on = max_qp ? 1 : 0;
  settings.max_qp = max_qp;
  settings.bitrate = bitrate;
  settings.fps = fps;
  settings.capture_width = width;
  settings.refine = true;
  shared->set_settings(settings);
  auto track = std::make_shared<CountingTrack>();
  auto pump = media::Pump::start(platform, shared, track, 1, 102, media::H264Profile::ConstrainedBaseline,
                                 runtime.executor(), media::PumpDeps{.encoders = {}, .now = {}, .hw_allowed = false});
  if (!pump) {
    std::fprintf(stderr, "pump: %s\n", pump.error().c_str());
    return 2;
  }
  (*pump)->set_display(0);
  (*pump)->set_capture_width(width);
  if (auto started = (*pump)->start_capture(); !started) {
    std::fprintf(stderr, "capture: %s\n", started.error().c_str());
    return 2;
  }

  std::atomic<bool> quit{false};
  tqv_test::lines::StdinReader input(
      [&track](json msg) {
        if (msg.value("t", "") == "latency") tqv_test::lines::emit(track->answer());
      },
      [&quit] { quit = true; });
  tqv_test::lines::emit({{"t", "ready"}, {"w", screens[0].w}, {"h", screens[0].h}});
  while (!quit) std::this_thread::sleep_for(50ms);
  pump->reset();
  shared->wait_encoder_exited(std::chrono::seconds(10));  // before the runtime goes
  runtime.shutdown();
  return 0;
}
