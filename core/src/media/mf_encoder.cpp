/*
 * Drives a Media Foundation H.264 encoder, hardware first and software as the fallback, and
 * returns Annex-B data. create() starts the runtime and keeps the first transform that gets
 * through MfConfigure::run. encode() builds an NV12 sample with a rising timestamp, feeds it and
 * gathers finished frames in queue_, which gives out at most one per call. Asynchronous transforms
 * report through events, with open input requests counted in need_input_; synchronous ones are
 * polled. Both ways use take_output(), which keeps parameter sets in ps_cache_ for key frames that
 * arrive without them.
 */
#include "media/mf_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"
#include "media/h264_parse.hpp"

namespace tqv_core::media {

namespace {

constexpr const char* kTarget = "tqv_core::encoder_mf";

bool starts_with_code(const std::vector<uint8_t>& d) {
  return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
         (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

void append_code(std::vector<uint8_t>& out) {
  static const uint8_t code[4] = {0, 0, 0, 1};
  out.insert(out.end(), code, code + 4);
}

}  // namespace

// The cast makes a negative code print as its usual eight hex digits.
std::string hresult_error_text(mf::Runtime& runtime, std::string_view context, mf::HResult hr) {
  return fmt::format("{}: 0x{:08X} {}", context, static_cast<uint32_t>(hr), runtime.message(hr));
}

// Replaces each four-byte big-endian length by a four-byte start code, so the output never
// outgrows the reserved input size: 00 00 00 02 09 10 becomes 00 00 00 01 09 10.
std::vector<uint8_t> mf_to_annexb(std::vector<uint8_t> data) {
  if (starts_with_code(data)) return data;
  if (data.size() <= 3) return {};
  std::vector<uint8_t> out;
  out.reserve(data.size());
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const uint64_t len = (uint64_t{data[pos]} << 24) | (uint64_t{data[pos + 1]} << 16) |
                         (uint64_t{data[pos + 2]} << 8) | uint64_t{data[pos + 3]};
    pos += 4;
    // A length beyond the remaining bytes ends the conversion; the units before it are kept.
    if (len > data.size() - pos) break;
    append_code(out);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return out;
}

// What a successful set-up learned about a transform. create() copies it into the encoder only
// once a transform has passed, so failed trials leave no trace there.
struct MfConfigure {
  bool async = false;
  std::string description;
  uint32_t flags = 0;
  uint32_t cb_size = 0;

  // Any error ends this transform's trial.
  static std::expected<MfConfigure, std::string> run(mf::Runtime& rt, mf::Transform& t, const EncoderSettings& s) {
    MfConfigure c;
    auto err = [&](std::string_view ctx, mf::HResult hr) { return std::unexpected(hresult_error_text(rt, ctx, hr)); };
    if (t.has_attributes()) {
      if (t.is_async()) {
        c.async = true;
        // An asynchronous transform refuses work until it is unlocked, so this comes before the
        // rest of the set-up.
        if (auto hr = t.set_async_unlock(); mf::failed(hr)) return err("ASYNC_UNLOCK", hr);
        if (auto hr = t.query_events(); mf::failed(hr)) return err("IMFMediaEventGenerator", hr);
      }
      t.set_low_latency();  // best effort
    }
    if (mf::CodecApi* api = t.codec_api()) {
      // Codec properties are optional: a refusal is at most noted in the description, while a
      // failed media type or message ends the trial.
      const bool low_latency = !mf::failed(api->set_value(mf::CodecProp::LowLatencyMode, 1));
      std::string rc = "LowDelayVBR";
      // Tries mode 4, then 0, then leaves the transform's default; the label records which one
      // held.
      if (mf::failed(api->set_value(mf::CodecProp::RateControlMode, 4))) {
        rc = mf::failed(api->set_value(mf::CodecProp::RateControlMode, 0)) ? "domyslny" : "CBR";
      }
      const bool mean = !mf::failed(api->set_value(mf::CodecProp::MeanBitRate, s.bitrate));
      // Without B pictures frames come out in input order and none waits for a later one.
      api->set_value(mf::CodecProp::DefaultBPictureCount, 0);
      // A practically endless GOP leaves key frames to force_key; a transform that refuses it gets
      // 3600.
      if (mf::failed(api->set_value(mf::CodecProp::GopSize, 0x7FFFFFFF))) api->set_value(mf::CodecProp::GopSize, 3600);
      const bool max_qp = !mf::failed(api->set_value(mf::CodecProp::MaxQp, 51));
      c.description = fmt::format("low_latency={} rc={} mean_bitrate={} max_qp={}", low_latency, rc, mean, max_qp);
    } else {
      c.description = "bez ICodecAPI (bitrate tylko z typu)";
    }
    const uint32_t fps = std::max<uint32_t>(s.fps, 1);
    static const uint32_t profiles[] = {66, 77, 100};
    mf::MediaType out;
    out.subtype = mf::Subtype::H264;
    out.avg_bitrate = s.bitrate;
    out.width = s.width;
    out.height = s.height;
    out.fps_num = fps;
    // The enum value is the index, so Main (1) gives 77; the remainder keeps the index inside the
    // table.
    out.profile = profiles[static_cast<uint8_t>(s.profile) % 3];
    // The output type goes first because Microsoft's encoder accepts an input type only after it.
    if (auto hr = t.set_output_type(out); mf::failed(hr)) return err("SetOutputType", hr);
    mf::MediaType in;
    in.subtype = mf::Subtype::NV12;
    in.width = s.width;
    in.height = s.height;
    in.fps_num = fps;
    if (auto hr = t.set_input_type(in); mf::failed(hr)) return err("SetInputType", hr);
    if (mf::CodecApi* api = t.codec_api()) api->set_value(mf::CodecProp::MeanBitRate, s.bitrate);
    // The flags tell take_output() who must provide the output sample.
    if (auto hr = t.get_output_stream_info(c.flags, c.cb_size); mf::failed(hr)) return err("GetOutputStreamInfo", hr);
    if (auto hr = t.process_message(mf::kBeginStreaming); mf::failed(hr)) return err("BEGIN_STREAMING", hr);
    // An asynchronous transform asks for input only after this message, so encode() relies on it.
    if (auto hr = t.process_message(mf::kStartOfStream); mf::failed(hr)) return err("START_OF_STREAM", hr);
    return c;
  }
};

std::expected<std::unique_ptr<MfEncoder>, std::string> MfEncoder::create(const EncoderSettings& settings) {
  return create(mf::system_runtime(), settings);
}

// COM and the runtime are started here and must be undone once each: by hand on the failure paths,
// by the destructor after success.
std::expected<std::unique_ptr<MfEncoder>, std::string> MfEncoder::create(std::shared_ptr<mf::Runtime> rt,
                                                                         const EncoderSettings& s) {
  // 4:2:0 chroma halves both sides, and encode() counts on each chroma plane being exactly a
  // quarter of the luma.
  if (s.width == 0 || s.height == 0 || s.width % 2 || s.height % 2) {
    return std::unexpected(fmt::format("nieobslugiwany rozmiar {}x{}", s.width, s.height));
  }
  bool com = false;
  mf::HResult hr = rt->co_initialize();
  if (!mf::failed(hr)) {
    com = true;
  } else if (hr != mf::kChangedMode) {
    return std::unexpected(fmt::format("CoInitializeEx: 0x{:08X}", static_cast<uint32_t>(hr)));
  }
  if (hr = rt->startup(); mf::failed(hr)) {
    std::string e = hresult_error_text(*rt, "MFStartup", hr);
    if (com) rt->co_uninitialize();
    return std::unexpected(e);
  }

  std::unique_ptr<MfEncoder> enc(new MfEncoder());
  enc->runtime_ = rt;
  enc->com_initialised_ = com;
  std::optional<MfConfigure> config;

  std::string reason = "brak sprzetowego MFT H.264";
  std::vector<std::unique_ptr<mf::Activation>> hardware;
  if (hr = rt->enum_hardware(hardware); mf::failed(hr)) {
    reason = hresult_error_text(*rt, "MFTEnumEx", hr);
    hardware.clear();
  }
  // The first transform that configures wins; reason holds just the latest failure, for the log
  // and the final error.
  for (auto& act : hardware) {
    std::string name = act->friendly_name().value_or("?");
    std::unique_ptr<mf::Transform> t;
    // A success code without a transform counts as a failure too.
    if (hr = act->activate(t); mf::failed(hr) || !t) {
      reason = hresult_error_text(*rt, name, mf::failed(hr) ? hr : mf::kOk);
      act.reset();
      continue;
    }
    auto c = MfConfigure::run(*rt, *t, s);
    if (!c) {
      reason = fmt::format("{}: {}", name, c.error());
      // The transform goes before its activation object is shut down, so that nothing of the
      // failed trial is left when the next begins.
      t.reset();
      act->shutdown_object();
      act.reset();
      continue;
    }
    config = std::move(*c);
    enc->name_ = name;
    enc->transform_ = std::move(t);
    enc->activation_ = std::move(act);
    break;
  }
  hardware.clear();  // the remaining activation objects

  if (!config) {
    TQV_INFO(kTarget, "MF: brak sprzetowego kodera ({}), programowy", reason);
    std::string soft_error;
    std::unique_ptr<mf::Transform> t;
    if (hr = rt->create_software(t); mf::failed(hr) || !t) {
      soft_error = hresult_error_text(*rt, "CLSID_MSH264EncoderMFT", mf::failed(hr) ? hr : mf::kOk);
    } else if (auto c = MfConfigure::run(*rt, *t, s); !c) {
      soft_error = c.error();
    } else {
      config = std::move(*c);
      enc->name_ = "Microsoft H264 Encoder MFT";
      enc->transform_ = std::move(t);
    }
    if (!config) {
      // The destructor must not stop streaming on a transform that never started.
      enc->transform_.reset();
      rt->shutdown();
      if (com) rt->co_uninitialize();
      // An empty runtime_ makes the destructor return at once; otherwise it would shut everything
      // down a second time.
      enc->runtime_.reset();
      return std::unexpected(fmt::format("sprzetowy: {}; programowy: {}", reason, soft_error));
    }
  }

  enc->async_ = config->async;
  enc->description_ = config->description;
  enc->out_flags_ = config->flags;
  enc->out_cb_size_ = config->cb_size;
  // A plain pointer that may be null; it is used only while transform_ lives, and the destructor
  // clears it first.
  enc->codec_api_ = enc->transform_->codec_api();
  enc->width_ = s.width;
  enc->height_ = s.height;
  enc->applied_bitrate_ = s.bitrate;
  enc->current_fps_ = s.fps;
  // Kept apart from current_fps_ because set_rate() compares later rates with the one the media
  // types were given.
  enc->creation_fps_ = std::max<uint32_t>(s.fps, 1);
  TQV_INFO(kTarget, "MF: koder {} ({}), {}", enc->name_, enc->async_ ? "async" : "sync", enc->description_);
  return enc;
}

// The order matters: streaming stops while the transform exists, the interfaces are released
// before the runtime shuts down, and COM goes last. COM counts per thread, so this should run on
// the thread that called create().
MfEncoder::~MfEncoder() {
  if (!runtime_) return;
  if (transform_) transform_->process_message(mf::kEndStreaming);
  if (activation_) activation_->shutdown_object();
  codec_api_ = nullptr;
  transform_.reset();
  activation_.reset();
  queue_.clear();
  ps_cache_.clear();
  runtime_->shutdown();
  if (com_initialised_) runtime_->co_uninitialize();
}

// Takes events until none is waiting. Each input request raises the count by one, as each accepts
// one sample, and each output event fetches one output into the queue.
std::expected<void, std::string> MfEncoder::drain_events() {
  for (;;) {
    mf::Event ev;
    mf::HResult hr = transform_->get_event(ev);
    if (hr == mf::kNoEventsAvailable) return {};
    if (mf::failed(hr)) return std::unexpected(err("GetEvent", hr));
    if (mf::failed(ev.status)) {
      return std::unexpected(fmt::format("zdarzenie MFT {}: 0x{:08X}", ev.type, static_cast<uint32_t>(ev.status)));
    }
    if (ev.type == mf::kNeedInputEvent) {
      ++need_input_;
    } else if (ev.type == mf::kHaveOutputEvent) {
      auto out = take_output();
      if (!out) return std::unexpected(out.error());
      if (*out) queue_.push_back(std::move(**out));
    }
  }
}

void MfEncoder::sequence_header_of_output_type() {
  mf::MediaType type;
  if (mf::failed(transform_->get_output_current_type(type))) return;
  const auto& h = type.sequence_header;
  const bool three = h.size() > 2 && h[0] == 0 && h[1] == 0 && h[2] == 1;
  const bool four = h.size() > 3 && h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 1;
  // Other layouts are ignored, because the cache is put in front of Annex-B data as it is.
  if (three || four) ps_cache_ = h;
}

// Gives a frame, nothing when no output is ready, or an error.
std::expected<std::optional<EncodedFrame>, std::string> MfEncoder::take_output() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<mf::Sample> sample;
    if (!(out_flags_ & (mf::kProvidesSamples | mf::kCanProvideSamples))) {
      sample.emplace();
      // The raw frame size is the lower bound, in case the transform reports a small or zero size:
      // 1920x1080 reserves at least 3,110,400 bytes.
      sample->data.reserve(std::max<size_t>(out_cb_size_, static_cast<size_t>(width_ * height_ * 3 / 2)));
    }
    mf::HResult hr = transform_->process_output(sample);
    // The transform wants its output type agreed again. The first type on offer is taken, the
    // flags and size are read anew and the fetch is repeated, three attempts in all.
    if (hr == mf::kStreamChange) {
      mf::MediaType type;
      if (auto h = transform_->get_output_available_type(0, type); mf::failed(h))
        return std::unexpected(err("GetOutputAvailableType", h));
      if (auto h = transform_->set_output_type(type); mf::failed(h)) return std::unexpected(err("SetOutputType", h));
      if (auto h = transform_->get_output_stream_info(out_flags_, out_cb_size_); mf::failed(h))
        return std::unexpected(err("GetOutputStreamInfo", h));
      continue;
    }
    if (hr == mf::kNeedMoreInput) return std::optional<EncodedFrame>{};
    if (mf::failed(hr)) return std::unexpected(err("ProcessOutput", hr));
    if (!sample) return std::optional<EncodedFrame>{};
    const bool clean = sample->clean_point.value_or(0) != 0;
    if (sample->data.empty()) return std::optional<EncodedFrame>{};

    EncodedFrame frame;
    frame.data = mf_to_annexb(std::move(sample->data));
    bool has_sps = false, has_pps = false, has_idr = false;
    std::vector<uint8_t> sets;
    for (auto unit : split_annexb(frame.data)) {
      const uint8_t t = nal_type(unit);
      has_sps |= t == 7;
      has_pps |= t == 8;
      has_idr |= t == 5;
      if (t == 7 || t == 8) {
        append_code(sets);
        sets.insert(sets.end(), unit.begin(), unit.end());
      }
    }
    // Either sign is enough: the transform's own mark or an IDR unit in the data.
    frame.key = clean || has_idr;
    // The cache changes only when both kinds are present, so it is not replaced by half a set. A
    // key frame that lacks either gets the cached sets in front, so that a decoder can start from
    // it.
    if (has_sps && has_pps) {
      ps_cache_ = std::move(sets);
    } else if (frame.key) {
      if (ps_cache_.empty()) sequence_header_of_output_type();
      if (!ps_cache_.empty()) {
        std::vector<uint8_t> with = ps_cache_;
        with.insert(with.end(), frame.data.begin(), frame.data.end());
        frame.data = std::move(with);
      }
    }
    return std::optional<EncodedFrame>{std::move(frame)};
  }
  return std::optional<EncodedFrame>{};
}

std::expected<EncodedFrame, std::string> MfEncoder::encode(const I420Frame& input, bool force_key) {
  const I420Frame& frame = resolve_uniform_frame(input, uniform_);
  if (frame.width != width_ || frame.height != height_) {
    return std::unexpected(
        fmt::format("rozmiar klatki {}x{} != kodera {}x{}", frame.width, frame.height, width_, height_));
  }
  const size_t required = static_cast<size_t>(width_ * height_ * 3 / 2);
  if (frame.data.size() < required) {
    return std::unexpected(fmt::format("za krotka klatka I420: {} < {}", frame.data.size(), required));
  }

  // Times are in units of 100 ns, so 30 fps gives 333,333.
  const int64_t duration = 10'000'000 / std::max<uint32_t>(current_fps_, 1);
  if (!base_) base_ = frame.captured;
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(frame.captured - *base_).count() / 100;
  // Sample times must rise. A frame captured at or before the last time is moved on by one
  // duration: after 1,000,000 at 30 fps it gets 1,333,333.
  if (last_time_ && t <= *last_time_) t = *last_time_ + duration;
  last_time_ = t;

  mf::Sample sample;
  sample.data.resize(required);
  const size_t ys = static_cast<size_t>(width_ * height_);
  const size_t cs = ys / 4;
  std::copy_n(frame.data.data(), ys, sample.data.data());
  const uint8_t* u = frame.data.data() + ys;
  const uint8_t* v = u + cs;
  uint8_t* uv = sample.data.data() + ys;
  // NV12 keeps the luma plane but stores chroma as alternating U and V bytes.
  for (size_t i = 0; i < cs; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
  sample.time = t;
  sample.duration = duration;

  // Set before the sample goes in, so that the request applies to this frame.
  if (force_key && codec_api_) codec_api_->set_value(mf::CodecProp::ForceKeyFrame, 1);

  if (async_) {
    const int64_t start = runtime_->now_ms();
    bool give = false;
    for (;;) {
      if (auto ok = drain_events(); !ok) return std::unexpected(ok.error());
      if (need_input_ > 0) {
        give = true;
        break;
      }
      // After 100 ms without an input request the frame is dropped without an error; output
      // already queued is still returned below.
      if (runtime_->now_ms() - start >= 100) {
        TQV_DEBUG(kTarget, "MF: koder nie przyjal klatki, pomijam");
        break;
      }
      runtime_->sleep_ms(1);
    }
    if (give) {
      if (auto hr = transform_->process_input(sample); mf::failed(hr)) return std::unexpected(err("ProcessInput", hr));
      --need_input_;
      // Only output that arrives after this point ends the wait early; older queued frames do not.
      const size_t noted = queue_.size();
      const int64_t since = runtime_->now_ms();
      for (;;) {
        if (auto ok = drain_events(); !ok) return std::unexpected(ok.error());
        const int64_t waited = runtime_->now_ms() - since;
        // New output ends the wait at once. Without it, a transform that already asks for more
        // input gets 50 ms, as it may be holding frames back, and any other 200 ms. A request
        // after 10 ms therefore still waits until 50.
        if (queue_.size() > noted || (need_input_ > 0 && waited >= 50) || waited >= 200) break;
        runtime_->sleep_ms(1);
      }
    }
  } else {
    auto drain = [&]() -> std::expected<void, std::string> {
      // The bound keeps one call from looping on; what is left comes out with a later call.
      for (int i = 0; i < 8; ++i) {
        auto out = take_output();
        if (!out) return std::unexpected(out.error());
        if (!*out) break;
        queue_.push_back(std::move(**out));
      }
      return {};
    };
    mf::HResult hr = transform_->process_input(sample);
    // The transform is full until its output is taken, so it is drained and the same sample
    // offered once more; a second refusal is an error.
    if (hr == mf::kNotAccepting) {
      if (auto ok = drain(); !ok) return std::unexpected(ok.error());
      if (hr = transform_->process_input(sample); mf::failed(hr)) return std::unexpected(err("ProcessInput", hr));
    } else if (mf::failed(hr)) {
      return std::unexpected(err("ProcessInput", hr));
    }
    if (auto ok = drain(); !ok) return std::unexpected(ok.error());
  }

  // Frames leave oldest first, one a call, so a frame may be returned by a later call than its
  // own.
  if (queue_.empty()) return EncodedFrame{};
  EncodedFrame out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void MfEncoder::set_rate(uint32_t bitrate, uint32_t fps) {
  uint32_t effective = bitrate;
  // The media types keep the creation rate, so below 2 fps the target is scaled up to leave each
  // frame its share: 500,000 bit/s made for 30 fps becomes 15,000,000. The product is formed in 64
  // bits and capped at 200,000,000 before narrowing.
  if (fps < 2 && creation_fps_ >= 2) {
    const uint64_t product = uint64_t{bitrate} * creation_fps_;
    effective = static_cast<uint32_t>(std::min<uint64_t>(product, 200'000'000));
  }
  if (effective != applied_bitrate_) {
    if (codec_api_) codec_api_->set_value(mf::CodecProp::MeanBitRate, effective);
    applied_bitrate_ = effective;
  }
  // From the next frame on, this sets the sample duration and the step for repeated times.
  current_fps_ = std::max<uint32_t>(fps, 1);
}

void MfEncoder::set_max_qp(bool on, uint32_t qp) {
  if (!codec_api_) return;
  // 51 is the highest H.264 QP, so it lifts the limit; it also stands in for any value above 50.
  codec_api_->set_value(mf::CodecProp::MaxQp, on && qp <= 50 ? qp : 51);
}

}  // namespace tqv_core::media
