// Encoding speed on screen-like content (a text window moving over a
// desktop) at the session's settings: our OpenH264 wrapper from one calling
// thread against GStreamer's openh264enc on the same frames, then the whole
// pump (encoder thread and track writer) fed at 30 frames per second, with
// capture-to-sample latency.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "media/openh264_encoder.hpp"
#include "media/pump.hpp"
#include "platform/fake/fake_platform.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core::media;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBitrate = 6'000'000;  // the pump's default
constexpr uint32_t kFps = 30;
constexpr int kFrames = 150;

struct Result {
  double fps = 0, p50 = 0, p95 = 0, bits = 0;
  int outputs = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Result ours(const std::vector<I420Frame>& frames) {
  auto enc = OpenH264Encoder::create(kBitrate, kFps, 40);
  std::vector<double> times;
  uint64_t bytes = 0;
  int outputs = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto t = Clock::now();
    auto out = (*enc)->encode(frames[i], i == 0);
    times.push_back(ms_since(t));
    if (out && !out->data.empty()) {
      bytes += out->data.size();
      ++outputs;
    }
  }
  const double total = ms_since(start);
  return {frames.size() * 1000.0 / total, percentile(times, 0.5), percentile(times, 0.95),
          outputs ? bytes * 8.0 / outputs : 0, outputs};
}

Result gstreamer(const std::vector<I420Frame>& frames) {
  const auto& f0 = frames[0];
  char desc[1024];
  std::snprintf(desc, sizeof(desc),
                "appsrc name=src format=time caps=video/x-raw,format=I420,width=%llu,height=%llu,framerate=30/1 ! "
                "openh264enc usage-type=screen rate-control=bitrate bitrate=%u max-bitrate=%u qp-min=10 qp-max=40 "
                "gop-size=0 complexity=medium enable-frame-skip=true enable-denoise=false slice-mode=n-slices "
                "num-slices=1 multi-thread=0 ! appsink name=sink sync=false",
                static_cast<unsigned long long>(f0.width), static_cast<unsigned long long>(f0.height), kBitrate,
                kBitrate);
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc, &err);
  if (err) {
    std::fprintf(stderr, "gst: %s\n", err->message);
    return {};
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Frames are pushed as fast as the encoder takes them; a puller notes
  // when each comes out (frame skipping may drop some).
  std::vector<Clock::time_point> pushed(frames.size());
  std::vector<double> times;
  uint64_t bytes = 0;
  int outputs = 0;
  Clock::time_point last_out;
  std::mutex m;
  std::condition_variable cv;
  size_t seen = 0;  // index + 1 of the newest output
  std::thread puller([&] {
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
      GstBuffer* b = gst_sample_get_buffer(s);
      const size_t i = static_cast<size_t>((GST_BUFFER_PTS(b) * kFps + GST_SECOND / 2) / GST_SECOND);
      last_out = Clock::now();
      if (i < pushed.size()) times.push_back(std::chrono::duration<double, std::milli>(last_out - pushed[i]).count());
      bytes += gst_buffer_get_size(b);
      ++outputs;
      gst_sample_unref(s);
      {
        std::lock_guard l(m);
        seen = i + 1;
      }
      cv.notify_all();
    }
  });
  // Like our loop, hand in the next frame once the previous one is out,
  // so that the per-frame times are encode times and not queueing.
  const auto start = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, f.data.size(), nullptr);
    gst_buffer_fill(buf, 0, f.data.data(), f.data.size());
    GST_BUFFER_PTS(buf) = i * GST_SECOND / kFps;
    GST_BUFFER_DURATION(buf) = GST_SECOND / kFps;
    pushed[i] = Clock::now();
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::milliseconds(200), [&] { return seen > i; });  // a skipped frame never shows
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  puller.join();
  const double total = std::chrono::duration<double, std::milli>(last_out - start).count();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return {frames.size() * 1000.0 / total, percentile(times, 0.5), percentile(times, 0.95),
          outputs ? bytes * 8.0 / outputs : 0, outputs};
}

class LatencyTrack final : public VideoTrack {
 public:
  std::expected<void, std::string> write_sample(VideoSample s, uint32_t, uint8_t) override {
    std::lock_guard l(mutex);
    latencies.push_back(ms_since(s.timestamp));
    stamps.push_back(s.timestamp);
    bytes += s.data.size();
    return {};
  }
  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<Clock::time_point> stamps;
  uint64_t bytes = 0;
};

// Counts what the pump asks of its encoder.
struct Counts {
  std::atomic<int> calls{0}, empty{0}, errors{0};
};
class CountingEncoder final : public Encoder {
 public:
  CountingEncoder(EncoderPtr inner, Counts& c) : inner_(std::move(inner)), c_(c) {}
  std::string_view name() const override { return inner_->name(); }
  std::expected<EncodedFrame, std::string> encode(const I420Frame& f, bool key) override {
    ++c_.calls;
    auto r = inner_->encode(f, key);
    if (!r) ++c_.errors;
    else if (r->data.empty()) ++c_.empty;
    return r;
  }
  void set_rate(uint32_t b, uint32_t f) override { inner_->set_rate(b, f); }
  void set_max_qp(bool on, uint32_t qp) override { inner_->set_max_qp(on, qp); }

 private:
  EncoderPtr inner_;
  Counts& c_;
};
class CountingEncoders final : public PumpEncoders {
 public:
  explicit CountingEncoders(Counts& c) : c_(c) {}
  std::expected<EncoderPtr, std::string> select(const EncoderSettings& s, bool hw) override {
    return wrap(real_->select(s, hw));
  }
  std::expected<EncoderPtr, std::string> software(uint32_t b, uint32_t f, uint8_t q) override {
    return wrap(real_->software(b, f, q));
  }
  std::expected<EncoderPtr, std::string> refinement(uint32_t b) override { return real_->refinement(b); }

 private:
  std::expected<EncoderPtr, std::string> wrap(std::expected<EncoderPtr, std::string> e) {
    if (!e) return e;
    return EncoderPtr(std::make_unique<CountingEncoder>(std::move(*e), c_));
  }
  std::shared_ptr<PumpEncoders> real_ = default_pump_encoders();
  Counts& c_;
};

// The pump fed at 30 frames/s in real time through the fake capture.
struct PumpResult {
  double fps = 0, p50 = 0, p95 = 0, bits = 0, encode_ms = 0;
};

PumpResult pump(uint64_t w, uint64_t h, const std::vector<I420Frame>& frames) {
  tqv_core::async::Runtime rt;
  auto platform = std::make_shared<tqv_core::platform::FakePlatform>();
  auto shared = std::make_shared<PumpShared>(static_cast<uint32_t>(w));
  auto track = std::make_shared<LatencyTrack>();
  Counts counts;
  auto p = Pump::start(platform, shared, track, 1, 102, H264Profile::ConstrainedBaseline, rt.executor(),
                       PumpDeps{.encoders = std::make_shared<CountingEncoders>(counts), .now = {}, .hw_allowed = false});
  (void)(*p)->start_capture();
  auto cap = platform->last_capture();
  const auto start = Clock::now();
  const auto interval = std::chrono::microseconds(1'000'000 / kFps);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::this_thread::sleep_until(start + interval * i);
    I420Frame f = frames[i];
    f.captured = Clock::now();
    cap->deliver(std::move(f));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double secs = ms_since(start) / 1000.0 - 0.2;
  p->reset();
  auto st = shared->stats();
  std::lock_guard l(track->mutex);
  (void)h;
  if (getenv("BENCH_GAPS")) {
    for (size_t i = 1; i < track->stamps.size(); ++i) {
      double gap = std::chrono::duration<double, std::milli>(track->stamps[i] - track->stamps[i - 1]).count();
      if (gap > 45) std::printf("    gap before sample %zu: %.1f ms\n", i, gap);
    }
  }
  std::printf("  [pump: captured %llu, encode calls %d (%d skipped by rate control), written %llu over %.2f s]\n",
              static_cast<unsigned long long>(st.captured), counts.calls.load(), counts.empty.load(),
              static_cast<unsigned long long>(st.written), secs);
  return {st.written / secs, percentile(track->latencies, 0.5), percentile(track->latencies, 0.95),
          st.frames ? st.bytes * 8.0 / st.frames : 0, st.frames ? st.encode_us / 1000.0 / st.frames : 0};
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  std::printf("content: text window moving 4 px/frame; %d frames; %u bit/s, %u fps, QP 10..40, 1 slice\n", kFrames,
              kBitrate, kFps);
  for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1920, 1080}, {1280, 720}}) {
    std::vector<I420Frame> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(tqv_test::synthetic_screen(w, h, i));
    const Result a = ours(frames);
    const Result g = gstreamer(frames);
    const PumpResult p = pump(w, h, frames);
    std::printf("%llux%llu\n", static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
    std::printf("  ours   OpenH264Encoder : %7.1f fps  p50 %6.2f ms  p95 %6.2f ms  %9.0f bits/frame  %d outputs\n",
                a.fps, a.p50, a.p95, a.bits, a.outputs);
    std::printf("  ref    openh264enc     : %7.1f fps  p50 %6.2f ms  p95 %6.2f ms  %9.0f bits/frame  %d outputs\n",
                g.fps, g.p50, g.p95, g.bits, g.outputs);
    std::printf("  ratio  ours/ref fps    : %7.2f\n", g.fps > 0 ? a.fps / g.fps : 0);
    std::printf("  pump at 30 fps         : %7.1f samples/s  latency p50 %6.2f ms  p95 %6.2f ms  encode %5.2f ms  "
                "%9.0f bits/frame\n",
                p.fps, p.p50, p.p95, p.encode_ms, p.bits);
  }
  return 0;
}
