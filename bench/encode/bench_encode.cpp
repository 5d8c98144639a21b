// Encoding speed on screen-like content (a text window moving over a
// desktop) at the session's settings: our OpenH264 wrapper from one calling
// thread against GStreamer's openh264enc (the same library: the wrapper must
// cost nothing) and x264enc at its fastest low-latency preset (what a user
// might pick instead) on the same frames, then the whole pump (encoder
// thread and track writer) fed at 30 frames per second, with
// capture-to-sample latency.
//
// The GStreamer encoders are driven from the calling thread through a pad
// of our own: a push returns once the element has encoded the frame, so a
// frame its rate control skips costs nothing beyond its encode call, and
// outputs are counted as they come.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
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
constexpr int kRounds = 3;  // the encoders take turns, so load from elsewhere hits all alike

struct Result {
  double fps = 0, p50 = 0, p95 = 0, cpu_ms = 0, bits = 0;
  int outputs = 0;
  bool ok = false;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the whole process (the encoders' own worker threads too).
double cpu_ms() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

Result finish(const std::vector<double>& times, double wall_ms, double cpu, uint64_t bytes, int outputs,
              size_t frames) {
  Result r;
  r.ok = true;
  r.fps = frames * 1000.0 / wall_ms;
  r.p50 = percentile(times, 0.5);
  r.p95 = percentile(times, 0.95);
  r.cpu_ms = cpu / frames;
  r.bits = frames ? bytes * 8.0 / frames : 0;  // per input frame: a skipped frame costs no bits
  r.outputs = outputs;
  return r;
}

Result ours(const std::vector<I420Frame>& frames) {
  auto enc = OpenH264Encoder::create(kBitrate, kFps, 40);
  if (!enc) return {};
  std::vector<double> times;
  uint64_t bytes = 0;
  int outputs = 0;
  const double cpu0 = cpu_ms();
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
  const double wall = ms_since(start);
  return finish(times, wall, cpu_ms() - cpu0, bytes, outputs, frames.size());
}

// "<encoder> ! appsink", fed frame by frame through our own source pad.
// `drains`: the element may hold frames back until the end of the stream
// (openh264enc encodes each one within its push and holds nothing).
Result element(const std::vector<I420Frame>& frames, const std::string& encoder, bool drains) {
  const auto& f0 = frames[0];
  const std::string desc = encoder + " name=enc ! appsink name=sink sync=false async=false";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (err) {
    std::fprintf(stderr, "gst %s: %s\n", encoder.c_str(), err->message);
    g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return {};
  }
  GstElement* enc = gst_bin_get_by_name(GST_BIN(pipe), "enc");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  GstPad* enc_sink = gst_element_get_static_pad(enc, "sink");
  GstPad* feed = gst_pad_new("feed", GST_PAD_SRC);
  gst_pad_set_active(feed, TRUE);
  gst_pad_link(feed, enc_sink);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Timed from the caps on: that is where the element sets its encoder up,
  // as our wrapper does in its first encode call.
  const double cpu0 = cpu_ms();
  const auto start = Clock::now();
  gst_pad_push_event(feed, gst_event_new_stream_start("bench"));
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                      static_cast<int>(f0.width), "height", G_TYPE_INT, static_cast<int>(f0.height),
                                      "framerate", GST_TYPE_FRACTION, static_cast<int>(kFps), 1, nullptr);
  gst_pad_push_event(feed, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(feed, gst_event_new_segment(&segment));

  std::vector<double> times;
  uint64_t bytes = 0;
  int outputs = 0;
  auto drain = [&] {
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
      bytes += gst_buffer_get_size(gst_sample_get_buffer(s));
      ++outputs;
      gst_sample_unref(s);
    }
  };
  bool ok = true;
  for (size_t i = 0; i < frames.size() && ok; ++i) {
    const auto& f = frames[i];
    // The frame's own memory, as our wrapper reads it: no copy on either side.
    GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(f.data.data()),
                                                 f.data.size(), 0, f.data.size(), nullptr, nullptr);
    GST_BUFFER_PTS(buf) = i * GST_SECOND / kFps;
    GST_BUFFER_DURATION(buf) = GST_SECOND / kFps;
    const auto t = Clock::now();
    ok = gst_pad_push(feed, buf) == GST_FLOW_OK;
    times.push_back(ms_since(t));
    drain();
  }
  if (drains) {
    gst_pad_push_event(feed, gst_event_new_eos());  // whatever the element still holds
    drain();
  }
  const double wall = ms_since(start);
  const double cpu = cpu_ms() - cpu0;
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_pad_unlink(feed, enc_sink);
  gst_object_unref(feed);
  gst_object_unref(enc_sink);
  gst_object_unref(enc);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  if (!ok) {
    std::fprintf(stderr, "gst %s: a push failed\n", encoder.c_str());
    return {};
  }
  return finish(times, wall, cpu, bytes, outputs, frames.size());
}

long minor_faults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

// The first key frame of a fresh encoder: making it and encoding one frame,
// with the page faults on the way (fresh memory is faulted in page by page).
struct FirstIdr {
  double ms = 0;
  long faults = 0;
};
FirstIdr first_idr(const I420Frame& f) {
  const long f0 = minor_faults();
  const auto t = Clock::now();
  auto enc = OpenH264Encoder::create(kBitrate, kFps, 40);
  if (enc) (void)(*enc)->encode(f, true);
  return {ms_since(t), minor_faults() - f0};
}

std::string openh264enc_desc() {
  char d[512];
  std::snprintf(d, sizeof(d),
                "openh264enc usage-type=screen rate-control=bitrate bitrate=%u max-bitrate=%u qp-min=10 qp-max=40 "
                "gop-size=0 complexity=medium enable-frame-skip=true enable-denoise=false slice-mode=n-slices "
                "num-slices=1 multi-thread=0",
                kBitrate, kBitrate);
  return d;
}

std::string x264enc_desc() {
  char d[256];
  std::snprintf(d, sizeof(d), "x264enc tune=zerolatency speed-preset=ultrafast bitrate=%u key-int-max=0",
                kBitrate / 1000);
  return d;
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
  shared->wait_encoder_exited(std::chrono::seconds(10));  // before the runtime goes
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

void print_row(const char* label, const Result& r) {
  if (!r.ok) {
    std::printf("  %-22s: not available\n", label);
    return;
  }
  std::printf("  %-22s: %7.1f fps  p50 %6.2f ms  p95 %6.2f ms  CPU %6.2f ms/frame  %9.0f bits/frame  %d outputs\n",
              label, r.fps, r.p50, r.p95, r.cpu_ms, r.bits, r.outputs);
}

// The round with the median fps stands for a side; the ratios are per round.
Result median(std::vector<Result> v) {
  std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.fps < b.fps; });
  return v[v.size() / 2];
}

void print_ratio(const char* label, const std::vector<Result>& a, const std::vector<Result>& b) {
  std::vector<double> fps, cpu;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].ok || !b[i].ok) return;
    fps.push_back(a[i].fps / b[i].fps);
    cpu.push_back(a[i].cpu_ms / b[i].cpu_ms);
  }
  std::sort(fps.begin(), fps.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("  %-22s: fps %5.2f (rounds %.2f..%.2f)  CPU/frame %5.2f (rounds %.2f..%.2f)\n", label,
              fps[fps.size() / 2], fps.front(), fps.back(), cpu[cpu.size() / 2], cpu.front(), cpu.back());
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = 0;
  std::printf("encoders: text window moving 4 px/frame; %d frames; %u bit/s, %u fps, QP 10..40, 1 slice; "
              "%d rounds taking turns, median round shown; load average %.2f %.2f %.2f\n",
              kFrames, kBitrate, kFps, kRounds, load[0], load[1], load[2]);
  for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1920, 1080}, {1280, 720}}) {
    std::vector<I420Frame> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(tqv_test::synthetic_screen(w, h, i));
    // Before anything else at this size: fresh memory, then the memory the
    // first encoder gave back (if the process kept it).
    const FirstIdr cold = first_idr(frames[0]);
    const FirstIdr warm = first_idr(frames[0]);
    std::vector<Result> a, g, x;
    for (int round = 0; round < kRounds; ++round) {
      a.push_back(ours(frames));
      g.push_back(element(frames, openh264enc_desc(), false));
      x.push_back(element(frames, x264enc_desc(), true));
    }
    const PumpResult p = pump(w, h, frames);
    std::printf("%llux%llu\n", static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
    std::printf("  first IDR (make + encode): %.1f ms, %ld page faults; again: %.1f ms, %ld page faults\n", cold.ms,
                cold.faults, warm.ms, warm.faults);
    print_row("ours   OpenH264Encoder", median(a));
    print_row("ref    openh264enc", median(g));
    print_row("alt    x264enc ultrafast", median(x));
    print_ratio("ratio  ours/openh264enc", a, g);
    print_ratio("ratio  ours/x264enc", a, x);
    std::printf("  pump at 30 fps         : %7.1f samples/s  latency p50 %6.2f ms  p95 %6.2f ms  encode %5.2f ms  "
                "%9.0f bits/frame\n",
                p.fps, p.p50, p.p95, p.encode_ms, p.bits);
  }
  return 0;
}
