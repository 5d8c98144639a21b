// Scriptable Media Foundation fakes: a runtime with a fake clock, hardware
// activations and transforms whose output is either scripted bytes or real
// H.264 from an OpenH264 encoder (re-framed as a transform would).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/h264_parse.hpp"
#include "media/mf_transform.hpp"
#include "media/openh264_encoder.hpp"

namespace tqv_test {

namespace mf = tqv_core::media::mf;

// Plays the part of Media Foundation in memory, so that encoder code can be driven through
// failures, delays and odd output without the platform. FakeRuntime hands out transforms, either
// through activations or directly as software, and keeps a pointer to the last one for the test to
// inspect. An input given to a transform is encoded by OpenH264, reshaped as its FakeTransformSpec
// says and queued until process_output() fetches it. Calls and counts from all objects of one
// runtime meet in one FakeMfLog. Nothing here is locked, so a test must keep to one thread at a
// time.
struct FakeMfLog {
  int startups = 0, shutdowns = 0, co_inits = 0, co_uninits = 0;
  int created_transforms = 0;
  std::vector<int> inputs;  // inputs taken, by transform in order of creation
  std::vector<std::string> calls;
};

// A value is recorded even when it is refused, so last() gives the latest value asked for, not the
// latest accepted. FakeTransform also reads `values` to find key frame requests.
class FakeCodecApi final : public mf::CodecApi {
 public:
  // Exact pairs: refusing one value of a property leaves its other values accepted, which lets a
  // test exercise a fallback to another value.
  std::set<std::pair<mf::CodecProp, uint32_t>> refuse;
  std::vector<std::pair<mf::CodecProp, uint32_t>> values;
  mf::HResult set_value(mf::CodecProp prop, uint32_t value) override {
    values.emplace_back(prop, value);
    return refuse.count({prop, value}) ? mf::kEFail : mf::kOk;
  }
  std::optional<uint32_t> last(mf::CodecProp prop) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
      if (it->first == prop) return it->second;
    return std::nullopt;
  }
};

// How the fake produces output for each input.
enum class FakeOutput {
  Real,          // OpenH264 output, Annex-B with SPS/PPS
  LengthPrefix,  // OpenH264 output re-framed with 4-byte lengths
  HeaderOnly,    // SPS/PPS removed from the output and put in the type's sequence header
  Silent,        // never any output
  Scripted,      // `scripted` samples, one a ProcessOutput call
};

struct FakeTransformSpec {
  bool async = false;
  bool codec_api = true;
  FakeOutput output = FakeOutput::Real;
  std::deque<mf::Sample> scripted;
  // The keys are the strings passed to result(), such as "SetInputType" or "BEGIN_STREAMING". An
  // entry stays in force, so the call fails every time, not just once.
  std::map<std::string, mf::HResult> fail;  // call name -> result
  uint32_t stream_flags = 0;
  // Compared with the number of inputs taken: with 3, the first two inputs give nothing and the
  // third makes the output of the first available. 0 and 1 behave alike.
  int delay = 0;         // outputs held back before the first is released
  int stream_changes = 0;  // ProcessOutput answers STREAM_CHANGE this often first
  bool not_accepting_once = false;
  uint64_t crop_to_width = 0;  // encode a narrower picture than asked
  std::optional<mf::Event> bad_event;
  bool async_never_needs_input = false;
};

// Each accepted input goes through produce() into ready_, and process_output() takes from its
// front. In async mode events_ tells the caller when to do which; in sync mode the caller learns
// from kNeedMoreInput that nothing is ready.
class FakeTransform final : public mf::Transform {
 public:
  FakeTransform(FakeTransformSpec spec, std::shared_ptr<FakeMfLog> log) : spec_(std::move(spec)), log_(log) {
    // The id is also this transform's index in log_->inputs, so the counter and the push_back must
    // stay together.
    id_ = log_->created_transforms++;
    log_->inputs.push_back(0);
    // An async transform asks for its first input by itself; without this event a caller that
    // waits for one would never feed it. A bad event is queued behind it.
    if (spec_.async && !spec_.async_never_needs_input) events_.push_back({mf::kNeedInputEvent, mf::kOk});
    if (spec_.bad_event) events_.push_back(*spec_.bad_event);
  }

  FakeCodecApi api;
  std::vector<mf::Sample> inputs;
  std::vector<uint32_t> messages;
  mf::MediaType out_type, in_type;

  bool has_attributes() override { return true; }
  bool is_async() override { return spec_.async; }
  mf::HResult set_async_unlock() override { return result("ASYNC_UNLOCK"); }
  mf::HResult set_low_latency() override { return result("LOW_LATENCY"); }
  mf::HResult query_events() override { return result("IMFMediaEventGenerator"); }
  mf::CodecApi* codec_api() override { return spec_.codec_api ? &api : nullptr; }
  mf::HResult set_output_type(const mf::MediaType& t) override {
    // A refused type is not stored, so out_type and in_type hold only what was accepted. produce()
    // takes the picture's size from in_type, so the input type must be set before the first input.
    if (auto hr = result("SetOutputType"); mf::failed(hr)) return hr;
    out_type = t;
    return mf::kOk;
  }
  mf::HResult set_input_type(const mf::MediaType& t) override {
    if (auto hr = result("SetInputType"); mf::failed(hr)) return hr;
    in_type = t;
    return mf::kOk;
  }
  mf::HResult get_output_stream_info(uint32_t& flags, uint32_t& cb) override {
    flags = spec_.stream_flags;
    cb = 1000;
    return result("GetOutputStreamInfo");
  }
  // Offers back the type that was set, for any index.
  mf::HResult get_output_available_type(uint32_t, mf::MediaType& t) override {
    t = out_type;
    return mf::kOk;
  }
  mf::HResult get_output_current_type(mf::MediaType& t) override {
    t = out_type;
    // In HeaderOnly mode this is the only way the parameter sets reach the caller. The header is
    // empty until an output that carried them has been produced.
    t.sequence_header = header_;
    return mf::kOk;
  }
  mf::HResult process_message(uint32_t m) override {
    messages.push_back(m);
    return m == mf::kBeginStreaming ? result("BEGIN_STREAMING") : mf::kOk;
  }
  mf::HResult process_input(const mf::Sample& s) override {
    // The refusal comes before any logging, and the sample is not kept: the caller has to offer
    // the same one again.
    if (spec_.not_accepting_once) {
      spec_.not_accepting_once = false;
      return mf::kNotAccepting;
    }
    if (auto hr = result("ProcessInput"); mf::failed(hr)) return hr;
    inputs.push_back(s);
    ++log_->inputs[static_cast<size_t>(id_)];
    produce(s);
    if (spec_.async) {
      // At most one output event for each input, queued ahead of the next request for input, so a
      // caller working through the events in order fetches output before it feeds more.
      while (!ready_.empty() && held_ >= spec_.delay) {
        events_.push_back({mf::kHaveOutputEvent, mf::kOk});
        break;
      }
      events_.push_back({mf::kNeedInputEvent, mf::kOk});
    }
    return mf::kOk;
  }
  mf::HResult process_output(std::optional<mf::Sample>& sample) override {
    // Answered before the call is logged and without touching the queue, so the output is still
    // there once the changes are used up.
    if (spec_.stream_changes > 0) {
      --spec_.stream_changes;
      return mf::kStreamChange;
    }
    if (auto hr = result("ProcessOutput"); mf::failed(hr)) return hr;
    // Scripted samples do not depend on inputs; one can be fetched before anything was fed.
    if (spec_.output == FakeOutput::Scripted) {
      if (spec_.scripted.empty()) return mf::kNeedMoreInput;
      sample = std::move(spec_.scripted.front());
      spec_.scripted.pop_front();
      return mf::kOk;
    }
    if (ready_.empty() || held_ < spec_.delay) return mf::kNeedMoreInput;
    // Has to be read before `sample` is overwritten: an empty one means the caller left it to the
    // transform to supply the buffer.
    provided_own_sample = !sample.has_value();
    sample = std::move(ready_.front());
    ready_.pop_front();
    return mf::kOk;
  }
  mf::HResult get_event(mf::Event& e) override {
    if (events_.empty()) return mf::kNoEventsAvailable;
    e = events_.front();
    events_.pop_front();
    return mf::kOk;
  }

  bool provided_own_sample = false;

 private:
  // Logs the call, then looks up its scripted failure, so failed calls are in the log as well.
  mf::HResult result(const std::string& call) {
    log_->calls.push_back(call);
    auto it = spec_.fail.find(call);
    return it == spec_.fail.end() ? mf::kOk : it->second;
  }

  void produce(const mf::Sample& s) {
    // Counted even when no output follows, since `delay` is measured in inputs.
    ++held_;
    if (spec_.output == FakeOutput::Silent || spec_.output == FakeOutput::Scripted) return;
    if (!encoder_) encoder_ = std::move(*tqv_core::media::OpenH264Encoder::create(8'000'000, 30, 40));
    // NV12 back to I420.
    tqv_core::media::I420Frame f;
    // A narrower width drops the columns on the right: rows are read at the input's stride and
    // written at the cropped one.
    f.width = spec_.crop_to_width ? spec_.crop_to_width : in_type.width;
    f.height = in_type.height;
    const size_t ys = in_type.width * in_type.height;
    f.data.resize(f.width * f.height * 3 / 2);
    for (uint64_t r = 0; r < f.height; ++r)
      std::copy_n(s.data.data() + r * in_type.width, f.width, f.data.data() + r * f.width);
    uint8_t* u = f.data.data() + f.width * f.height;
    uint8_t* v = u + (f.width / 2) * (f.height / 2);
    for (uint64_t r = 0; r < f.height / 2; ++r)
      for (uint64_t c = 0; c < f.width / 2; ++c) {
        // Chroma pairs are counted in the input's width. At 1920 wide, row 1 and column 2 give i =
        // 962, so U is at ys + 1924 and V at ys + 1925.
        const size_t i = r * (in_type.width / 2) + c;
        u[r * (f.width / 2) + c] = s.data[ys + 2 * i];
        v[r * (f.width / 2) + c] = s.data[ys + 2 * i + 1];
      }
    // A key frame is due when there are more requests than at the previous input. Several requests
    // between two inputs give one key frame, and a refused request counts too, because `values`
    // records it.
    size_t requests = 0;
    for (auto& [prop, value] : api.values) requests += prop == mf::CodecProp::ForceKeyFrame;
    const bool key = requests > key_requests_seen_;
    key_requests_seen_ = requests;
    auto out = encoder_->encode(f, key);
    if (!out || out->data.empty()) return;
    mf::Sample o;
    o.time = s.time;
    o.clean_point = out->key ? 1u : 0u;
    if (spec_.output == FakeOutput::Real) {
      o.data = out->data;
    } else {
      std::vector<uint8_t> header;
      for (auto unit : tqv_core::media::split_annexb(out->data)) {
        const uint8_t t = tqv_core::media::nal_type(unit);
        if (spec_.output == FakeOutput::HeaderOnly && (t == 7 || t == 8)) {
          header.insert(header.end(), {0, 0, 0, 1});
          header.insert(header.end(), unit.begin(), unit.end());
          continue;
        }
        if (spec_.output == FakeOutput::LengthPrefix) {
          // The length is big-endian and leaves out its own four bytes: a unit of 300 bytes is
          // preceded by 0, 0, 1, 44.
          const uint32_t n = static_cast<uint32_t>(unit.size());
          o.data.insert(o.data.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        } else {
          o.data.insert(o.data.end(), {0, 0, 0, 1});
        }
        o.data.insert(o.data.end(), unit.begin(), unit.end());
      }
      // Outputs without parameter sets keep the earlier header, so it can still be read after
      // later frames.
      if (!header.empty()) header_ = header;
    }
    ready_.push_back(std::move(o));
  }

  FakeTransformSpec spec_;
  std::shared_ptr<FakeMfLog> log_;
  std::deque<mf::Event> events_;
  std::deque<mf::Sample> ready_;
  std::unique_ptr<tqv_core::media::OpenH264Encoder> encoder_;
  std::vector<uint8_t> header_;
  int held_ = 0;
  int id_ = 0;
  size_t key_requests_seen_ = 0;
};

// Every activation copies the spec, so each transform starts with its full script and counters,
// whatever an earlier one used up.
class FakeActivation final : public mf::Activation {
 public:
  FakeActivation(std::optional<std::string> name, mf::HResult activate_hr, FakeTransformSpec spec,
                 std::shared_ptr<FakeMfLog> log)
      : name_(std::move(name)), hr_(activate_hr), spec_(std::move(spec)), log_(log) {}
  std::optional<std::string> friendly_name() override { return name_; }
  mf::HResult activate(std::unique_ptr<mf::Transform>& t) override {
    if (mf::failed(hr_)) return hr_;
    t = std::make_unique<FakeTransform>(spec_, log_);
    return mf::kOk;
  }
  void shutdown_object() override { log_->calls.push_back("ShutdownObject"); }

 private:
  std::optional<std::string> name_;
  mf::HResult hr_;
  FakeTransformSpec spec_;
  std::shared_ptr<FakeMfLog> log_;
};

struct FakeHardware {
  std::optional<std::string> name;
  mf::HResult activate_hr = mf::kOk;
  FakeTransformSpec spec;
};

class FakeRuntime : public mf::Runtime {
 public:
  std::shared_ptr<FakeMfLog> log = std::make_shared<FakeMfLog>();
  std::vector<FakeHardware> hardware;
  mf::HResult enum_hr = mf::kOk;
  std::optional<FakeTransformSpec> software;  // absent: class not registered
  mf::HResult co_hr = mf::kOk;
  int64_t clock_ms = 1000;
  // The transform last handed out, for inspection.
  FakeTransform* last = nullptr;

  mf::HResult co_initialize() override {
    // Counted even when co_hr is a failure, so a test can compare the number of attempts with the
    // number of uninitialize calls.
    ++log->co_inits;
    return co_hr;
  }
  void co_uninitialize() override { ++log->co_uninits; }
  mf::HResult startup() override {
    ++log->startups;
    return mf::kOk;
  }
  void shutdown() override { ++log->shutdowns; }
  // Activations come out in the order of `hardware` and copy their entry here; changing the list
  // later does not affect those already handed out.
  mf::HResult enum_hardware(std::vector<std::unique_ptr<mf::Activation>>& out) override {
    if (mf::failed(enum_hr)) return enum_hr;
    for (auto& h : hardware) out.push_back(std::make_unique<Tracking>(this, h, log));
    return mf::kOk;
  }
  mf::HResult create_software(std::unique_ptr<mf::Transform>& out) override {
    if (!software) return mf::kClassNotRegistered;
    auto t = std::make_unique<FakeTransform>(*software, log);
    // Not owned: the pointer is good only while the caller keeps the transform alive.
    last = t.get();
    out = std::move(t);
    return mf::kOk;
  }
  std::string message(mf::HResult hr) override { return hr == mf::kClassNotRegistered ? "klasa" : "blad"; }
  // Moves the fake clock instead of waiting, so a loop with a deadline ends at once in real time:
  // from 1000, sleep_ms(5) makes now_ms() return 1005.
  void sleep_ms(uint32_t ms) override { clock_ms += ms; }
  int64_t now_ms() override { return clock_ms; }

 private:
  // Wraps an activation so that the transform it makes becomes the runtime's `last`. It holds a
  // plain pointer to the runtime, which must outlive it.
  class Tracking final : public mf::Activation {
   public:
    Tracking(FakeRuntime* rt, const FakeHardware& h, std::shared_ptr<FakeMfLog> log)
        : rt_(rt), inner_(h.name, h.activate_hr, h.spec, log) {}
    std::optional<std::string> friendly_name() override { return inner_.friendly_name(); }
    mf::HResult activate(std::unique_ptr<mf::Transform>& t) override {
      auto hr = inner_.activate(t);
      if (t) rt_->last = static_cast<FakeTransform*>(t.get());
      return hr;
    }
    void shutdown_object() override { inner_.shutdown_object(); }

   private:
    FakeRuntime* rt_;
    FakeActivation inner_;
  };
};

}  // namespace tqv_test
