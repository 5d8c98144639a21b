// Encoding cost on screen-like content (a text window moving over a
// desktop) at the session's settings: our OpenH264 wrapper with the chosen
// settings and with the earlier ones (deblocking on, medium complexity,
// frame skipping) against GStreamer's openh264enc (usage-type=screen, its
// default complexity: the same library) and x264enc at its fastest
// low-latency preset (what a user might pick instead). The encoders go in
// lockstep: frame i goes to each of them in turn (the order rotating per
// frame and round) before frame i+1, so load from elsewhere hits all alike;
// each round gives its own ratios, shown as min/median/max over the rounds.
// Quality is the mean luma PSNR of each decoded output against its input.
// Then the whole pump (encoder thread and track writer) fed at 30 frames per
// second, with capture-to-sample latency; at 1080p last, the OpenH264 options
// our wrapper leaves alone, each changed on its own against the chosen
// settings in the same lockstep rounds.
//
// The GStreamer encoders are driven from the calling thread through a pad
// of our own: a push returns once the element has encoded the frame, so a
// frame its rate control skips costs nothing beyond its encode call, and
// outputs are counted as they come.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "media/h264_decoder.hpp"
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

int rounds() {
  const char* r = std::getenv("BENCH_ROUNDS");
  return r ? std::max(3, std::atoi(r)) : 3;
}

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

double psnr(const std::vector<uint8_t>& decoded_y, const I420Frame& in) {
  double se = 0;
  for (size_t k = 0; k < decoded_y.size(); ++k) {
    const double d = static_cast<double>(decoded_y[k]) - in.data[k];
    se += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(se / static_cast<double>(decoded_y.size()), 1e-3));
}

// One encoder of a round: fed one frame at a time.
class Side {
 public:
  virtual ~Side() = default;
  // Encodes (timed by the caller) and returns the access units it gave.
  virtual bool encode(const I420Frame& f, size_t index, std::vector<std::vector<uint8_t>>& out) = 0;
};

class OursSide final : public Side {
 public:
  explicit OursSide(const OpenH264Config& c) : enc_(std::move(*OpenH264Encoder::create(c))) {}
  bool encode(const I420Frame& f, size_t index, std::vector<std::vector<uint8_t>>& out) override {
    auto r = enc_->encode(f, index == 0);
    if (!r) return false;
    if (!r->data.empty()) out.push_back(std::move(r->data));
    return true;
  }

 private:
  std::unique_ptr<OpenH264Encoder> enc_;
};

// "<encoder> ! appsink", fed frame by frame through our own source pad.
// Both elements give each frame's output within its push (x264enc with
// zerolatency holds none back), so no end of stream is needed.
class ElementSide final : public Side {
 public:
  ElementSide(const std::string& encoder, const I420Frame& f0) {
    const std::string desc = encoder + " name=enc ! appsink name=sink sync=false async=false";
    GError* err = nullptr;
    pipe_ = gst_parse_launch(desc.c_str(), &err);
    if (err) {
      std::fprintf(stderr, "gst %s: %s\n", encoder.c_str(), err->message);
      g_error_free(err);
      return;
    }
    enc_ = gst_bin_get_by_name(GST_BIN(pipe_), "enc");
    sink_ = gst_bin_get_by_name(GST_BIN(pipe_), "sink");
    enc_sink_ = gst_element_get_static_pad(enc_, "sink");
    feed_ = gst_pad_new("feed", GST_PAD_SRC);
    gst_pad_set_active(feed_, TRUE);
    gst_pad_link(feed_, enc_sink_);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
    gst_pad_push_event(feed_, gst_event_new_stream_start("bench"));
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                        static_cast<int>(f0.width), "height", G_TYPE_INT,
                                        static_cast<int>(f0.height), "framerate", GST_TYPE_FRACTION,
                                        static_cast<int>(kFps), 1, nullptr);
    gst_pad_push_event(feed_, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(feed_, gst_event_new_segment(&segment));
    ok_ = true;
  }
  ~ElementSide() override {
    if (!pipe_) return;
    gst_element_set_state(pipe_, GST_STATE_NULL);
    if (feed_) {
      gst_pad_unlink(feed_, enc_sink_);
      gst_object_unref(feed_);
      gst_object_unref(enc_sink_);
      gst_object_unref(enc_);
      gst_object_unref(sink_);
    }
    gst_object_unref(pipe_);
  }
  bool ok() const { return ok_; }
  bool encode(const I420Frame& f, size_t index, std::vector<std::vector<uint8_t>>& out) override {
    // The frame's own memory, as our wrapper reads it: no copy on either side.
    GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(f.data.data()),
                                                 f.data.size(), 0, f.data.size(), nullptr, nullptr);
    GST_BUFFER_PTS(buf) = index * GST_SECOND / kFps;
    GST_BUFFER_DURATION(buf) = GST_SECOND / kFps;
    if (gst_pad_push(feed_, buf) != GST_FLOW_OK) return false;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 0)) {
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(s);
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        out.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
      }
      gst_sample_unref(s);
    }
    return true;
  }

 private:
  GstElement* pipe_ = nullptr;
  GstElement* enc_ = nullptr;
  GstElement* sink_ = nullptr;
  GstPad* enc_sink_ = nullptr;
  GstPad* feed_ = nullptr;
  bool ok_ = false;
};

// Our wrapper's chosen settings written through the library's own
// interface, each variant with one change: what the OpenH264 options that
// our wrapper leaves alone would do to CPU, bits and PSNR. The unchanged
// copy must give our wrapper's bytes exactly (the bench checks it), so each
// change is measured against what the product runs.
using ParamChange = std::function<void(SEncParamExt&)>;

void chosen_params(SEncParamExt& p, int w, int h, uint32_t bitrate) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iRCMode = RC_BITRATE_MODE;
  p.iMinQp = 10;
  p.iMaxQp = 40;
  p.uiIntraPeriod = 0;
  p.bEnableFrameSkip = false;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableBackgroundDetection = true;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 1;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  p.iPicWidth = l.iVideoWidth = w;
  p.iPicHeight = l.iVideoHeight = h;
  p.fMaxFrameRate = l.fFrameRate = kFps;
  p.iTargetBitrate = p.iMaxBitrate = l.iSpatialBitrate = l.iMaxSpatialBitrate = static_cast<int>(bitrate);
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = LEVEL_UNKNOWN;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = VF_UNDEF;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_BT709;
  l.uiColorMatrix = CM_BT709;
}

class RawSide final : public Side {
 public:
  RawSide(const I420Frame& f0, uint32_t bitrate, const ParamChange& change) {
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return;
    int trace = WELS_LOG_QUIET;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt p;
    std::memset(&p, 0, sizeof(p));
    enc_->GetDefaultParams(&p);
    chosen_params(p, static_cast<int>(f0.width), static_cast<int>(f0.height), bitrate);
    if (change) change(p);
    if (enc_->InitializeExt(&p) != 0) return;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    ok_ = true;
  }
  ~RawSide() override {
    if (!enc_) return;
    if (ok_) enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  bool ok() const { return ok_; }
  bool encode(const I420Frame& f, size_t index, std::vector<std::vector<uint8_t>>& out) override {
    if (index == 0) enc_->ForceIntraFrame(true);
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    uint8_t* base = const_cast<uint8_t*>(f.data.data());
    const size_t luma = f.y_size();
    SSourcePicture pic{.iColorFormat = videoFormatI420,
                       .iStride = {w, w / 2, w / 2, 0},
                       .pData = {base, base + luma, base + luma * 5 / 4, nullptr},
                       .iPicWidth = w,
                       .iPicHeight = h,
                       .uiTimeStamp = 0};
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (enc_->EncodeFrame(&pic, &info) != 0) return false;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return true;
    std::vector<uint8_t> au;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (!au.empty()) out.push_back(std::move(au));
    return true;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  bool ok_ = false;
};

std::string openh264enc_desc() {
  char d[512];
  std::snprintf(d, sizeof(d),
                "openh264enc usage-type=screen rate-control=bitrate bitrate=%u max-bitrate=%u qp-min=10 qp-max=40 "
                "gop-size=0 enable-frame-skip=true enable-denoise=false slice-mode=n-slices num-slices=1 "
                "multi-thread=0",
                kBitrate, kBitrate);
  return d;
}

std::string x264enc_desc() {
  char d[256];
  std::snprintf(d, sizeof(d), "x264enc tune=zerolatency speed-preset=ultrafast bitrate=%u key-int-max=0",
                kBitrate / 1000);
  return d;
}

// One side's figures over one round.
struct Figures {
  double cpu_ms = 0, bits = 0, psnr = 0;  // per input frame; PSNR over the decoded outputs
  std::vector<double> frame_cpu_ms;       // each frame's encode
  uint64_t digest = 1469598103934665603ull;  // FNV-1a over every output byte
  int outputs = 0, decoded = 0;
  bool ok = false;
};

struct Variant {
  const char* label;
  std::function<std::unique_ptr<Side>(const I420Frame&)> make;
};

std::vector<Variant> variants() {
  const OpenH264Config chosen{.bitrate = kBitrate, .fps = kFps, .max_qp = 40};
  const OpenH264Config earlier{.bitrate = kBitrate, .fps = kFps, .max_qp = 40, .frame_skip = true,
                               .deblocking = true, .complexity = OpenH264Complexity::Medium};
  const auto element = [](std::string desc) {
    return [desc](const I420Frame& f0) -> std::unique_ptr<Side> {
      auto e = std::make_unique<ElementSide>(desc, f0);
      if (!e->ok()) return nullptr;
      return e;
    };
  };
  return {
      {"ours", [chosen](const I420Frame&) { return std::make_unique<OursSide>(chosen); }},
      {"ours, earlier settings", [earlier](const I420Frame&) { return std::make_unique<OursSide>(earlier); }},
      {"openh264enc", element(openh264enc_desc())},
      {"x264enc ultrafast", element(x264enc_desc())},
  };
}

// One round: every variant fresh, fed frame by frame in lockstep.
std::vector<Figures> round_of(const std::vector<Variant>& vs, const std::vector<I420Frame>& frames, int round) {
  std::vector<std::unique_ptr<Side>> sides;
  std::vector<std::unique_ptr<H264Decoder>> decoders;
  std::vector<Figures> fig(vs.size());
  std::vector<double> psnr_sum(vs.size(), 0);
  for (size_t k = 0; k < vs.size(); ++k) {
    sides.push_back(vs[k].make(frames[0]));
    auto d = H264Decoder::create();
    decoders.push_back(d ? std::move(*d) : nullptr);
    fig[k].ok = sides.back() != nullptr;
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    for (size_t j = 0; j < vs.size(); ++j) {
      const size_t k = (j + i + static_cast<size_t>(round)) % vs.size();
      if (!fig[k].ok) continue;
      out.clear();
      const double c0 = cpu_ms();
      fig[k].ok = sides[k]->encode(frames[i], i, out);
      const double took = cpu_ms() - c0;
      fig[k].cpu_ms += took;
      fig[k].frame_cpu_ms.push_back(took);
      for (const auto& au : out) {
        fig[k].bits += static_cast<double>(au.size()) * 8;
        ++fig[k].outputs;
        for (uint8_t b : au) fig[k].digest = (fig[k].digest ^ b) * 1099511628211ull;
        if (!decoders[k]) continue;
        auto pic = decoders[k]->decode(au, true);
        if (pic && *pic && (*pic)->y.size() == frames[i].width * frames[i].height) {
          psnr_sum[k] += psnr((*pic)->y, frames[i]);
          ++fig[k].decoded;
        }
      }
    }
  }
  for (size_t k = 0; k < vs.size(); ++k) {
    fig[k].cpu_ms /= static_cast<double>(frames.size());
    fig[k].bits /= static_cast<double>(frames.size());  // per input frame: a skipped frame costs no bits
    fig[k].psnr = fig[k].decoded ? psnr_sum[k] / fig[k].decoded : NAN;
  }
  return fig;
}

std::string mmm(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char b[128];
  const std::string f = std::string(format) + "/" + format + "/" + format;
  std::snprintf(b, sizeof(b), f.c_str(), v.front(), v[v.size() / 2], v.back());
  return b;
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

// The OpenH264 options our wrapper leaves at their chosen values, one
// changed at a time, against the chosen settings through the same
// interface; lockstep rounds as above, at the session's default bitrate
// and at one where the rate control has to hold the bits back.
constexpr size_t kOptionFrames = 60;

void options_table(const std::vector<I420Frame>& all, int n_rounds) {
  const std::vector<I420Frame> frames(all.begin(), all.begin() + static_cast<long>(std::min(kOptionFrames, all.size())));
  const std::vector<std::pair<const char*, ParamChange>> changes = {
      {"scene-change detection off", [](SEncParamExt& p) { p.bEnableSceneChangeDetect = false; }},
      {"one reference frame", [](SEncParamExt& p) { p.iNumRefFrame = 1; }},
      {"long-term references on", [](SEncParamExt& p) { p.bEnableLongTermReference = true; p.iLTRRefNum = 1; }},
      {"4 slices, one thread", [](SEncParamExt& p) {
         p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
         p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
         p.iMultipleThreadIdc = 1;
       }},
      {"one thread", [](SEncParamExt& p) { p.iMultipleThreadIdc = 1; }},
      {"2 temporal layers", [](SEncParamExt& p) { p.iTemporalLayerNum = 2; }},
      {"no adaptive quant, no background", [](SEncParamExt& p) {
         p.bEnableAdaptiveQuant = false;
         p.bEnableBackgroundDetection = false;
       }},
      {"no rate-control overshoot fix", [](SEncParamExt& p) { p.bFixRCOverShoot = false; }},
      {"high complexity", [](SEncParamExt& p) { p.iComplexityMode = HIGH_COMPLEXITY; }},
      {"QP 16..40 (not 10..40)", [](SEncParamExt& p) { p.iMinQp = 16; }},
  };
  for (uint32_t bitrate : {kBitrate, 1'000'000u}) {
    std::vector<Variant> vs;
    const OpenH264Config chosen{.bitrate = bitrate, .fps = kFps, .max_qp = 40};
    vs.push_back({"ours", [chosen](const I420Frame&) { return std::make_unique<OursSide>(chosen); }});
    const auto raw = [bitrate](ParamChange change) {
      return [bitrate, change](const I420Frame& f0) -> std::unique_ptr<Side> {
        auto side = std::make_unique<RawSide>(f0, bitrate, change);
        if (!side->ok()) return nullptr;
        return side;
      };
    };
    vs.push_back({"chosen", raw(nullptr)});
    for (const auto& [label, change] : changes) vs.push_back({label, raw(change)});
    std::vector<std::vector<Figures>> per_round;
    for (int r = 0; r < n_rounds; ++r) per_round.push_back(round_of(vs, frames, r));
    bool same = true;
    for (const auto& r : per_round) same = same && r[0].ok && r[1].ok && r[0].digest == r[1].digest;
    std::printf("  OpenH264 options at %u bit/s, %zu frames, each against the chosen settings (the library's interface, "
                "%s our wrapper's bytes), per round min/median/max:\n",
                bitrate, frames.size(), same ? "giving exactly" : "NOT giving");
    for (size_t k = 2; k < vs.size(); ++k) {
      std::vector<double> paired, bits, q;
      bool ok = true;
      for (const auto& r : per_round) {
        ok = ok && r[k].ok && r[1].ok;
        if (!ok) break;
        std::vector<double> per_frame;
        for (size_t i = 0; i < r[k].frame_cpu_ms.size() && i < r[1].frame_cpu_ms.size(); ++i)
          if (r[1].frame_cpu_ms[i] > 0) per_frame.push_back(r[k].frame_cpu_ms[i] / r[1].frame_cpu_ms[i]);
        paired.push_back(percentile(per_frame, 0.5));
        bits.push_back(r[k].bits / r[1].bits);
        q.push_back(r[k].psnr - r[1].psnr);
      }
      if (!ok) {
        std::printf("    %-34s: not available\n", vs[k].label);
        continue;
      }
      std::printf("    %-34s: CPU/frame, frame by frame %s  bits %s  PSNR %s dB\n", vs[k].label,
                  mmm(paired, "%.2f").c_str(), mmm(bits, "%.3f").c_str(), mmm(q, "%+.2f").c_str());
    }
  }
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
  void set_key_limit(size_t bytes) override { inner_->set_key_limit(bytes); }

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
  std::printf("  [pump: captured %llu, encode calls %d (%d skipped by rate control; goal: none after the first key frame), written %llu over %.2f s]\n",
              static_cast<unsigned long long>(st.captured), counts.calls.load(), counts.empty.load(),
              static_cast<unsigned long long>(st.written), secs);
  return {st.written / secs, percentile(track->latencies, 0.5), percentile(track->latencies, 0.95),
          st.frames ? st.bytes * 8.0 / st.frames : 0, st.frames ? st.encode_us / 1000.0 / st.frames : 0};
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  const auto load = [] {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) < 0) l[0] = l[1] = l[2] = 0;
    char b[64];
    std::snprintf(b, sizeof(b), "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return std::string(b);
  };
  const int n_rounds = rounds();
  std::printf("encoders: text window moving 4 px/frame; %d frames; %u bit/s, %u fps, QP 10..40, 1 slice; "
              "%d rounds, frames in lockstep; figures min/median/max over the rounds; load average %s\n",
              kFrames, kBitrate, kFps, n_rounds, load().c_str());
  const auto vs = variants();
  for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1920, 1080}, {1280, 720}}) {
    std::vector<I420Frame> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(tqv_test::synthetic_screen(w, h, i));
    // Before anything else at this size: fresh memory, then the memory the
    // first encoder gave back (if the process kept it).
    const FirstIdr cold = first_idr(frames[0]);
    const FirstIdr warm = first_idr(frames[0]);
    std::vector<std::vector<Figures>> per_round;
    for (int r = 0; r < n_rounds; ++r) per_round.push_back(round_of(vs, frames, r));
    const PumpResult p = pump(w, h, frames);
    std::printf("%llux%llu (load %s)\n", static_cast<unsigned long long>(w), static_cast<unsigned long long>(h),
                load().c_str());
    std::printf("  first IDR (make + encode): %.1f ms, %ld page faults; again: %.1f ms, %ld page faults\n", cold.ms,
                cold.faults, warm.ms, warm.faults);
    for (size_t k = 0; k < vs.size(); ++k) {
      std::vector<double> cpu, bits, q, outs;
      bool ok = true;
      for (const auto& r : per_round) {
        ok = ok && r[k].ok;
        cpu.push_back(r[k].cpu_ms);
        bits.push_back(r[k].bits);
        q.push_back(r[k].psnr);
        outs.push_back(r[k].outputs);
      }
      if (!ok) {
        std::printf("  %-24s: not available\n", vs[k].label);
        continue;
      }
      std::printf("  %-24s: CPU %s ms/frame  %s bits/frame  PSNR %s dB  %s outputs\n", vs[k].label,
                  mmm(cpu, "%.2f").c_str(), mmm(bits, "%.0f").c_str(), mmm(q, "%.2f").c_str(),
                  mmm(outs, "%.0f").c_str());
    }
    // Per-round ratios against a reference: CPU and bits as ratios, PSNR
    // as a difference in dB. CPU twice: of the round's sums, and the median
    // of the ratios frame by frame (a burst of load elsewhere hits one
    // frame of one side, not the whole round).
    const auto ratios = [&](size_t k, size_t ref, const char* goal) {
      std::vector<double> cpu, paired, bits, q;
      for (const auto& r : per_round) {
        if (!r[k].ok || !r[ref].ok) return;
        cpu.push_back(r[k].cpu_ms / r[ref].cpu_ms);
        std::vector<double> per_frame;
        for (size_t i = 0; i < r[k].frame_cpu_ms.size() && i < r[ref].frame_cpu_ms.size(); ++i) {
          if (r[ref].frame_cpu_ms[i] > 0) per_frame.push_back(r[k].frame_cpu_ms[i] / r[ref].frame_cpu_ms[i]);
        }
        paired.push_back(percentile(per_frame, 0.5));
        bits.push_back(r[k].bits / r[ref].bits);
        q.push_back(r[k].psnr - r[ref].psnr);
      }
      std::printf("  %-36s: CPU/frame %s, frame by frame %s  bits %s  PSNR %s dB%s\n",
                  (std::string(vs[k].label) + " / " + vs[ref].label).c_str(), mmm(cpu, "%.2f").c_str(),
                  mmm(paired, "%.2f").c_str(), mmm(bits, "%.3f").c_str(), mmm(q, "%+.2f").c_str(), goal);
    };
    ratios(0, 2, "   (goal: CPU <= 0.85, bits <= 1, PSNR >= 0)");
    ratios(1, 2, "");
    ratios(0, 1, "   (the settings' own effect)");
    ratios(3, 2, "");
    std::printf("  pump at 30 fps            : %7.1f samples/s  latency p50 %6.2f ms  p95 %6.2f ms  encode %5.2f ms  "
                "%9.0f bits/frame\n",
                p.fps, p.p50, p.p95, p.encode_ms, p.bits);
    if (w == 1920) options_table(frames, n_rounds);
  }
  return 0;
}
