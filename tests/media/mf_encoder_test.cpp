/*
 * Drives the hardware-transform H.264 encoder against a scripted runtime and checks what it asks
 * of a transform and what it makes of the answers. A test builds a transform spec, puts it in a
 * fake runtime, creates the encoder from that and then reads back the runtime's log, the recorded
 * inputs and the codec properties. Where the bitstream itself matters, a real decoder or the NAL
 * splitter judges the output. Error and log texts are compared literally, so rewording a message
 * in the encoder breaks tests here. The last test leaves the fakes out and asks the machine it
 * runs on.
 */
#include "media/mf_encoder.hpp"

#include <gtest/gtest.h>

#include "fake_mf.hpp"
#include "media/h264_decoder.hpp"
#include "media/h264_parse.hpp"
#include "support/log_capture.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core::media;
using tqv_test::FakeHardware;
using tqv_test::FakeOutput;
using tqv_test::FakeRuntime;
using tqv_test::FakeTransformSpec;

namespace {

using Bytes = std::vector<uint8_t>;

EncoderSettings settings(uint64_t w = 320, uint64_t h = 240, uint32_t fps = 30) {
  return EncoderSettings{.width = w, .height = h, .bitrate = 4'000'000, .fps = fps, .profile = H264Profile::High};
}

// The runtime offers exactly one hardware transform, which activates without error, so whatever
// goes wrong afterwards comes from the spec. The runtime is returned shared because tests go on
// reading its log and last transform while the encoder uses it.
std::shared_ptr<FakeRuntime> runtime_with_hw(FakeTransformSpec spec, std::string name = "Fake HW") {
  auto rt = std::make_shared<FakeRuntime>();
  rt->hardware.push_back(FakeHardware{.name = name, .activate_hr = mf::kOk, .spec = std::move(spec)});
  return rt;
}

// A failed creation is recorded with its error text but does not end the test, and the result is
// then null. Callers therefore follow with ASSERT_TRUE before they use the encoder.
std::unique_ptr<MfEncoder> must(std::expected<std::unique_ptr<MfEncoder>, std::string> e) {
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? std::move(*e) : nullptr;
}

bool has_nal(const Bytes& data, uint8_t type) {
  for (auto u : split_annexb(data))
    if (nal_type(u) == type) return true;
  return false;
}

}  // namespace

// Each pair breaks one rule: an odd width, a zero height, a zero width, an odd height. Even sizes
// are needed because 4:2:0 chroma halves both dimensions.
TEST(MfEncoder, RefusesOddOrEmptySizes) {
  for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1281, 720}, {1280, 0}, {0, 720}, {1280, 721}}) {
    auto rt = runtime_with_hw({});
    auto e = MfEncoder::create(rt, settings(w, h));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), fmt::format("nieobslugiwany rozmiar {}x{}", w, h));
    // The size is refused before the runtime is started, so there is nothing to shut down again.
    EXPECT_EQ(rt->log->startups, 0);
  }
}

TEST(MfEncoder, TriesEachHardwareTransformThenSoftware) {
  tqv_test::LogCapture logs;
  auto rt = std::make_shared<FakeRuntime>();
  rt->hardware.push_back({.name = "Broken", .activate_hr = mf::kEFail, .spec = {}});
  FakeTransformSpec refuses;
  refuses.fail["SetOutputType"] = mf::kEFail;
  // This one activates but refuses its output type, so the fallback has to cover failures during
  // configuration too. Having no name, it appears as "?" in the messages.
  rt->hardware.push_back({.name = std::nullopt, .activate_hr = mf::kOk, .spec = refuses});
  auto e = MfEncoder::create(rt, settings());
  ASSERT_FALSE(e.has_value());
  // Only the last hardware failure is kept: "Broken" failed first and is not mentioned. The
  // software half follows because this runtime has no software transform either.
  EXPECT_EQ(e.error(), "sprzetowy: ?: SetOutputType: 0x80004005 blad; programowy: CLSID_MSH264EncoderMFT: 0x80040154 klasa");
  EXPECT_EQ(rt->log->startups, 1);
  // A creation that fails as a whole must still balance its one startup and its one COM
  // initialisation.
  EXPECT_EQ(rt->log->shutdowns, 1);
  EXPECT_EQ(rt->log->co_uninits, 1);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Info, "MF: brak sprzetowego kodera (?: SetOutputType"), 1u);

  // With the first one failing to activate only, the reason names it.
  auto rt2 = std::make_shared<FakeRuntime>();
  rt2->hardware.push_back({.name = "Broken", .activate_hr = mf::kEFail, .spec = {}});
  rt2->software = FakeTransformSpec{};
  auto sw = must(MfEncoder::create(rt2, settings()));
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->transform_name(), "Microsoft H264 Encoder MFT");
  EXPECT_EQ(logs.count("MF: brak sprzetowego kodera (Broken: 0x80004005 blad), programowy"), 1u);
  EXPECT_EQ(logs.count("MF: koder Microsoft H264 Encoder MFT (sync), low_latency=true rc=LowDelayVBR"), 1u);

  // A failing enumeration and an already initialised apartment.
  auto rt3 = std::make_shared<FakeRuntime>();
  rt3->enum_hr = mf::kEFail;
  // With this result COM was already set up in another mode and the call took no reference, so an
  // uninitialise here would release one that belongs to somebody else. Hence the count of 0 below.
  rt3->co_hr = mf::kChangedMode;
  auto none = MfEncoder::create(rt3, settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("sprzetowy: MFTEnumEx: 0x80004005 blad; programowy: ", 0), 0u);
  EXPECT_EQ(rt3->log->co_uninits, 0);
  // The software encoder from above still holds its runtime started; destroying it is what brings
  // the shutdowns level with the startups.
  sw.reset();
  EXPECT_EQ(rt2->log->startups, rt2->log->shutdowns);
}

TEST(MfEncoder, ConfiguresTheTransform) {
  FakeTransformSpec spec;
  auto rt = runtime_with_hw(spec);
  {
    // The frame rate of 0 is deliberate: it must reach the output type as 1, since a rate of zero
    // would leave no usable frame duration.
    auto enc = must(MfEncoder::create(rt, settings(640, 360, 0)));
    ASSERT_TRUE(enc);
    auto* t = rt->last;
    EXPECT_EQ(t->out_type.profile, 100u);
    EXPECT_EQ(t->out_type.width, 640u);
    EXPECT_EQ(t->out_type.fps_num, 1u);
    EXPECT_EQ(t->in_type.subtype, mf::Subtype::NV12);
    EXPECT_EQ(t->messages, (std::vector<uint32_t>{mf::kBeginStreaming, mf::kStartOfStream}));
    // The largest signed 32-bit value stands for a group of pictures without a practical end, so
    // key frames come on request and not periodically.
    EXPECT_EQ(t->api.last(mf::CodecProp::GopSize), 0x7FFFFFFFu);
    EXPECT_EQ(t->api.last(mf::CodecProp::MaxQp), 51u);
  }
  // Leaving the block destroyed the encoder. The activation object has to be shut down as well as
  // the runtime, and it is the last call logged.
  EXPECT_EQ(rt->log->calls.back(), "ShutdownObject");
  EXPECT_EQ(rt->log->startups, 1);
  EXPECT_EQ(rt->log->shutdowns, 1);

  // Each case lists property and value pairs the codec API turns down. Refusing mode 4, the
  // low-delay VBR tried first, leads to CBR (0); refusing both leaves the transform's default
  // mode. None of these refusals may make the creation fail.
  struct Case {
    std::set<std::pair<mf::CodecProp, uint32_t>> refuse;
    bool codec_api;
    std::string description;
  } cases[] = {
      {{{mf::CodecProp::RateControlMode, 4}}, true, "low_latency=true rc=CBR mean_bitrate=true max_qp=true"},
      {{{mf::CodecProp::RateControlMode, 4}, {mf::CodecProp::RateControlMode, 0}, {mf::CodecProp::LowLatencyMode, 1}},
       true,
       "low_latency=false rc=domyslny mean_bitrate=true max_qp=true"},
      {{}, false, "bez ICodecAPI (bitrate tylko z typu)"},
  };
  for (const auto& c : cases) {
    FakeTransformSpec s;
    s.codec_api = c.codec_api;
    auto transform = std::make_unique<tqv_test::FakeTransform>(s, std::make_shared<tqv_test::FakeMfLog>());
    // The refusals belong to the transform object, so it is built by hand here and must have them
    // before the encoder starts to configure it.
    transform->api.refuse = c.refuse;
    // Drive configuration through an activation that hands out this exact transform.
    struct Given final : mf::Activation {
      std::unique_ptr<mf::Transform> t;
      std::optional<std::string> friendly_name() override { return "Given"; }
      mf::HResult activate(std::unique_ptr<mf::Transform>& out) override {
        out = std::move(t);
        return mf::kOk;
      }
      void shutdown_object() override {}
    };
    // Enumeration moves the prepared transform out, so this runtime can serve a single creation
    // and each case makes its own.
    struct OneShot final : tqv_test::FakeRuntime {
      std::unique_ptr<mf::Transform> given;
      mf::HResult enum_hardware(std::vector<std::unique_ptr<mf::Activation>>& out) override {
        auto a = std::make_unique<Given>();
        a->t = std::move(given);
        out.push_back(std::move(a));
        return mf::kOk;
      }
    };
    auto one = std::make_shared<OneShot>();
    one->given = std::move(transform);
    auto e = must(MfEncoder::create(one, settings()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), c.description);
  }
}

TEST(MfEncoder, FramesBecomeNv12SamplesWithRisingTimes) {
  auto rt = runtime_with_hw({});
  auto enc = must(MfEncoder::create(rt, settings(64, 48, 30)));
  ASSERT_TRUE(enc);
  auto f = tqv_test::synthetic_screen(64, 48, 0);
  auto& d = f.data;
  // At 64x48 the luma plane takes 3072 bytes and each chroma plane 32x24 = 768. U counts up and V
  // counts down, so a swapped or shifted interleave shows in the first few bytes.
  for (size_t i = 0; i < 768; ++i) {
    d[3072 + i] = static_cast<uint8_t>(i);
    d[3072 + 768 + i] = static_cast<uint8_t>(255 - i);
  }
  ASSERT_TRUE(enc->encode(f, false));
  ASSERT_TRUE(enc->encode(f, false));  // same capture instant
  auto g = f;
  g.captured += std::chrono::milliseconds(50);
  ASSERT_TRUE(enc->encode(g, false));
  auto& in = rt->last->inputs;
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0].time, 0);
  // Times are in units of 100 ns. A frame captured no later than the one before is moved one frame
  // duration on, 10,000,000 / 30 = 333,333, because sample times must rise.
  EXPECT_EQ(in[1].time, 333'333);
  // 50 ms after the first capture is 500,000, already past 333,333, so the capture time is used as
  // it is.
  EXPECT_EQ(in[2].time, 500'000);
  EXPECT_EQ(in[0].duration, 333'333);
  ASSERT_EQ(in[0].data.size(), 4608u);
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 3072, in[0].data.begin()));
  // NV12 keeps one chroma plane with U and V alternating: U0 = 0, V0 = 255, U1 = 1, V1 = 254.
  EXPECT_EQ(in[0].data[3072], 0);
  EXPECT_EQ(in[0].data[3073], 255);
  EXPECT_EQ(in[0].data[3074], 1);
  EXPECT_EQ(in[0].data[3075], 254);

  // Wrong size, short buffer, empty frame.
  auto wrong = enc->encode(tqv_test::synthetic_screen(32, 48, 0), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "rozmiar klatki 32x48 != kodera 64x48");
  I420Frame shortf{.data = Bytes(100, 0), .captured = {}, .width = 64, .height = 48};
  auto s = enc->encode(shortf, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "za krotka klatka I420: 100 < 4608");
  I420Frame empty{.data = {}, .captured = g.captured, .width = 64, .height = 48};
  ASSERT_TRUE(enc->encode(empty, false));
  // A frame without data stands for a uniform picture with 16 in luma and chroma alike.
  EXPECT_EQ(in.back().data, Bytes(4608, 16));
  // The capture time repeats 500,000, so one duration is added: 833,333. The two refused frames in
  // between did not move the clock.
  EXPECT_EQ(in.back().time, 833'333);
}

TEST(AnnexB, TransformOutputIsNormalised) {
  // Input that opens with a start code passes unchanged; otherwise four-byte big-endian lengths
  // are replaced by start codes. A unit of length 1 has a prefix equal to a start code, so both
  // readings give the same bytes. A unit longer than the remaining data is dropped while those
  // before it are kept, and input too short for a prefix gives nothing.
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0, 0, 0, 5, 0x65, 1, 2, 3, 4}, {0, 0, 0, 1, 0x65, 1, 2, 3, 4}},
      {{0, 0, 0, 2, 0x67, 9, 0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68}},
      {{0, 0, 0, 2, 0x67, 9, 0, 0, 0, 9, 0x68}, {0, 0, 0, 1, 0x67, 9}},  // second unit runs past the end
      {{0, 0, 1, 0x65, 7}, {0, 0, 1, 0x65, 7}},
      {{0, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x65}},
      {{0, 0, 5}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mf_to_annexb(c.in), c.out);
}

TEST(MfEncoder, LengthPrefixedOutputDecodes) {
  FakeTransformSpec spec;
  spec.output = FakeOutput::LengthPrefix;
  auto rt = runtime_with_hw(spec);
  auto enc = must(MfEncoder::create(rt, settings()));
  ASSERT_TRUE(enc);
  auto out = enc->encode(tqv_test::synthetic_screen(320, 240, 0), true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->key);
  ASSERT_GE(out->data.size(), 4u);
  EXPECT_EQ(Bytes(out->data.begin(), out->data.begin() + 4), (Bytes{0, 0, 0, 1}));
  auto dec = H264Decoder::create();
  auto pic = (*dec)->decode(out->data);
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ((*pic)->width, 320);
}

// This transform leaves SPS (7) and PPS (8) out of its stream, so the encoder has to put them in
// front. They must come with each key frame, here 0 and 3, and not with the delta frames between.
TEST(MfEncoder, HeaderOnlyTransformGetsParameterSetsBeforeKeyFrames) {
  FakeTransformSpec spec;
  spec.output = FakeOutput::HeaderOnly;
  auto rt = runtime_with_hw(spec);
  auto enc = must(MfEncoder::create(rt, settings()));
  ASSERT_TRUE(enc);
  auto dec = H264Decoder::create();
  for (uint64_t i = 0; i < 4; ++i) {
    const bool force = i == 0 || i == 3;
    auto out = enc->encode(tqv_test::synthetic_screen(320, 240, i), force);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->key, force);
    EXPECT_EQ(has_nal(out->data, 7), force);
    EXPECT_EQ(has_nal(out->data, 8), force);
    auto pic = (*dec)->decode(out->data);
    ASSERT_TRUE(pic && *pic) << i;
  }
  EXPECT_EQ(split_annexb(enc->parameter_sets()).size(), 2u);
}

// The first input is turned away and the output format changes twice before data comes. One encode
// call must get through all of that and still return the frame.
TEST(MfEncoder, SyncTransformRetriesAfterNotAcceptingAndFollowsStreamChanges) {
  FakeTransformSpec spec;
  spec.not_accepting_once = true;
  spec.stream_changes = 2;
  spec.stream_flags = mf::kProvidesSamples;
  auto rt = runtime_with_hw(spec);
  auto enc = must(MfEncoder::create(rt, settings()));
  ASSERT_TRUE(enc);
  auto out = enc->encode(tqv_test::synthetic_screen(320, 240, 0), true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->key);
  // The transform took the frame once; the retry did not feed it twice.
  EXPECT_EQ(rt->last->inputs.size(), 1u);
  EXPECT_TRUE(rt->last->provided_own_sample);

  FakeTransformSpec failing;
  failing.fail["ProcessOutput"] = mf::kEFail;
  auto rt2 = runtime_with_hw(failing);
  auto enc2 = must(MfEncoder::create(rt2, settings()));
  auto bad = enc2->encode(tqv_test::synthetic_screen(320, 240, 0), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "ProcessOutput: 0x80004005 blad");
}

// With a delay of 3 the first output comes with the third input. Until then encode succeeds with
// empty data, which callers must not take for an error.
TEST(MfEncoder, OutputLagsInputByTheTransformDelay) {
  FakeTransformSpec spec;
  spec.delay = 3;
  auto rt = runtime_with_hw(spec);
  auto enc = must(MfEncoder::create(rt, settings()));
  std::vector<bool> got;
  for (uint64_t i = 0; i < 5; ++i) {
    auto out = enc->encode(tqv_test::synthetic_screen(320, 240, i), i == 0);
    ASSERT_TRUE(out);
    got.push_back(!out->data.empty());
  }
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, true, true}));
}

TEST(MfEncoder, AsyncTransformIsDrivenByItsEvents) {
  FakeTransformSpec spec;
  spec.async = true;
  auto rt = runtime_with_hw(spec);
  auto enc = must(MfEncoder::create(rt, settings()));
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->is_async());
  auto dec = H264Decoder::create();
  for (uint64_t i = 0; i < 3; ++i) {
    auto out = enc->encode(tqv_test::synthetic_screen(320, 240, i), i == 0);
    ASSERT_TRUE(out) << out.error();
    ASSERT_FALSE(out->data.empty());
    EXPECT_EQ(out->key, i == 0);
    EXPECT_TRUE((*dec)->decode(out->data).value().has_value());
  }

  // A transform that never asks for input loses the frame after 100 ms.
  tqv_test::LogCapture logs;
  FakeTransformSpec deaf = spec;
  deaf.async_never_needs_input = true;
  auto rt2 = runtime_with_hw(deaf);
  auto enc2 = must(MfEncoder::create(rt2, settings()));
  const int64_t before = rt2->clock_ms;
  auto out = enc2->encode(tqv_test::synthetic_screen(320, 240, 0), false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->data.empty());
  EXPECT_TRUE(rt2->last->inputs.empty());
  // The wait is measured on the fake runtime's clock, and the upper bound leaves 2 ms for the step
  // that crosses the limit.
  EXPECT_GE(rt2->clock_ms - before, 100);
  EXPECT_LE(rt2->clock_ms - before, 102);
  EXPECT_EQ(logs.count(tqv_core::log::Level::Debug, "MF: koder nie przyjal klatki, pomijam"), 1u);

  // A failing event status ends the call.
  FakeTransformSpec bad = spec;
  // The event type is a valid one but its status is a failure. The error must carry both, the type
  // as 602 and the status in hex.
  bad.bad_event = mf::Event{mf::kHaveOutputEvent, mf::kNotAccepting};
  auto rt3 = runtime_with_hw(bad);
  auto enc3 = must(MfEncoder::create(rt3, settings()));
  auto e = enc3->encode(tqv_test::synthetic_screen(320, 240, 0), false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "zdarzenie MFT 602: 0xC00D36B5");
}

TEST(MfEncoder, RateAndQpCaps) {
  auto rt = runtime_with_hw({});
  auto enc = must(MfEncoder::create(rt, settings(320, 240, 30)));
  auto& api = rt->last->api;
  // The bitrate is scaled by the creation rate over the current one: 500,000 at 1 fps becomes
  // 500,000 * 30 = 15,000,000, which at 30 fps is again 500,000 bits a frame. 8,000,000 would give
  // 240,000,000 and stops at the cap of 200,000,000. A rate of 0 fps counts as 1.
  struct Case {
    uint32_t bitrate, fps, applied;
  } cases[] = {{500'000, 1, 15'000'000}, {8'000'000, 1, 200'000'000}, {8'000'000, 0, 200'000'000},
               {3'000'000, 30, 3'000'000}, {4'294'967'295u, 1, 200'000'000}};
  for (const auto& c : cases) {
    enc->set_rate(c.bitrate, c.fps);
    EXPECT_EQ(enc->applied_bitrate(), c.applied);
    EXPECT_EQ(api.last(mf::CodecProp::MeanBitRate), c.applied);
  }
  const size_t n = api.values.size();
  enc->set_rate(3'000'000, 30);
  enc->set_rate(3'000'000, 30);
  EXPECT_EQ(api.values.size(), n + 1);  // the 200 M entry was last, so one change
  // Switched off, the cap goes back to 51, the top H.264 quantiser, whatever value is passed;
  // switched on, larger values are cut to 51.
  struct Qp {
    bool on;
    uint32_t qp, set;
  } qps[] = {{false, 22, 51}, {true, 51, 51}, {true, 60, 51}, {true, 22, 22}, {true, 50, 50}};
  for (const auto& q : qps) {
    enc->set_max_qp(q.on, q.qp);
    EXPECT_EQ(api.last(mf::CodecProp::MaxQp), q.set);
  }
  // At 1 fps the sample duration grows to one second.
  enc->set_rate(3'000'000, 1);
  ASSERT_TRUE(enc->encode(tqv_test::synthetic_screen(320, 240, 0), false));
  EXPECT_EQ(rt->last->inputs.back().duration, 10'000'000);
}

// This overload takes no runtime and uses the platform's own, so the test holds only where no
// H.264 encoder transform is installed. The code 0x80040154 is COM's "class not registered". Just
// the start of the message is compared, as the system's text after it may differ.
TEST(MfEncoder, ThisMachineHasNoTransform) {
  auto e = MfEncoder::create(settings());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().rfind("sprzetowy: brak sprzetowego MFT H.264; programowy: CLSID_MSH264EncoderMFT: 0x80040154", 0),
            0u)
      << e.error();
}
