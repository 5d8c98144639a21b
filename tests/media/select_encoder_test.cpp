/*
 * Checks how an encoder is chosen between Media Foundation and OpenH264, and what the log says
 * when the hardware path falls through. A spec describes how a fake transform behaves,
 * CountingFactory builds a real MfEncoder on it and counts the creations, and the tests then read
 * that count, the fake's input log and the captured warnings. The last two tests leave the fakes
 * and go through the system's own choice and the TQV_NO_HW switch. The switch test expects the
 * system's probe to be still uncomputed, so nothing earlier in the same process may run it.
 */
#include "media/select_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_mf.hpp"
#include "media/mf_encoder.hpp"
#include "support/log_capture.hpp"

using namespace tqv_core::media;
using tqv_core::log::Level;
using tqv_test::FakeHardware;
using tqv_test::FakeOutput;
using tqv_test::FakeRuntime;
using tqv_test::FakeTransformSpec;

namespace {

EncoderSettings settings() {
  return EncoderSettings{.width = 320, .height = 240, .bitrate = 2'000'000, .fps = 30, .profile = H264Profile::Main};
}

// Encoders made by one instance share rt, so its log gathers the inputs of each of them in
// creation order. The function from factory() captures this, so the object must stay in place for
// as long as that function is used.
struct CountingFactory {
  std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>();
  int calls = 0;
  HwEncoderFactory factory() {
    return [this](const EncoderSettings& s) -> std::expected<EncoderPtr, std::string> {
      ++calls;
      auto e = MfEncoder::create(rt, s);
      if (!e) return std::unexpected(e.error());
      return EncoderPtr(std::move(*e));
    };
  }
  // An empty spec leaves the hardware list empty, which is how the table below reaches the case
  // without a transform.
  explicit CountingFactory(std::optional<FakeTransformSpec> spec) {
    if (spec) rt->hardware.push_back(FakeHardware{.name = "Fake", .activate_hr = mf::kOk, .spec = *spec});
  }
};

}  // namespace

TEST(SelectEncoder, WithoutHardwareIsOpenH264Silently) {
  tqv_test::LogCapture logs;
  CountingFactory f(FakeTransformSpec{});
  auto e = select_encoder(settings(), false, f.factory());
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->name(), "openh264");
  EXPECT_EQ(f.calls, 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST(SelectEncoder, PassingTransformIsReturnedAsASecondInstance) {
  tqv_test::LogCapture logs;
  CountingFactory f(FakeTransformSpec{});
  auto e = select_encoder(settings(), true, f.factory());
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->name(), "mediafoundation");
  ASSERT_EQ(f.calls, 2);
  // The first instance took the one test frame and the second none, so the caller gets an encoder
  // that has not encoded anything yet.
  EXPECT_EQ(f.rt->log->inputs, (std::vector<int>{1, 0}));
  EXPECT_EQ(logs.count(Level::Warn, "Media Foundation niedostepny"), 0u);
  // Probe on the same kind of transform.
  CountingFactory g(FakeTransformSpec{});
  EXPECT_TRUE(hardware_probe_with(g.factory()));
}

TEST(SelectEncoder, FailingSelfTestsFallBackToOpenH264WithTheReason) {
  FakeTransformSpec silent;
  silent.output = FakeOutput::Silent;
  FakeTransformSpec no_sets;  // a P slice alone
  no_sets.output = FakeOutput::Scripted;
  for (int i = 0; i < 8; ++i) {
    mf::Sample s;
    // After the start code, 0x41 & 0x1F is 1, a non-IDR slice; no SPS (7), PPS (8) or IDR (5)
    // comes with it, so a decoder cannot start.
    s.data = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x04, 0x08, 0x10};
    no_sets.scripted.push_back(s);
  }
  FakeTransformSpec cropped;
  // The settings ask for 320, so a picture 304 wide fails the size check.
  cropped.crop_to_width = 304;
  FakeTransformSpec broken_input;
  broken_input.fail["ProcessInput"] = mf::kEFail;
  struct Case {
    std::optional<FakeTransformSpec> spec;
    std::string reason;
  } cases[] = {
      {silent, "koder nie oddal zadnej klatki"},
      {no_sets, "pierwsza klatka nie dekoduje sie (brak SPS/PPS/IDR?)"},
      {cropped, "zly rozmiar (304, 240)"},
      {broken_input, "ProcessInput: 0x80004005 blad"},
      {std::nullopt, "sprzetowy: brak sprzetowego MFT H.264; programowy: CLSID_MSH264EncoderMFT: 0x80040154 klasa"},
  };
  for (const auto& c : cases) {
    tqv_test::LogCapture logs;
    CountingFactory f(c.spec);
    auto e = select_encoder(settings(), true, f.factory());
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->name(), "openh264");
    EXPECT_EQ(logs.count(Level::Warn, "Media Foundation niedostepny: " + c.reason), 1u) << c.reason;
    if (c.spec && c.spec->output == FakeOutput::Silent) {
      // A transform that gives nothing back is fed eight frames before it is given up.
      EXPECT_EQ(f.rt->log->inputs, (std::vector<int>{8}));
    }
    // A fresh runtime, so the probe starts from the same state as the selection did.
    CountingFactory g(c.spec);
    EXPECT_FALSE(hardware_probe_with(g.factory()));
  }
}

TEST(SelectEncoder, TestFrameIsAHorizontalRamp) {
  auto f = selection_test_frame(640, 480);
  ASSERT_EQ(f.data.size(), 640u * 480 * 3 / 2);
  EXPECT_EQ(f.data[0], 0);
  EXPECT_EQ(f.data[639], 254);
  // Row 1, column 320. The checked values fit column * 255 / 640 rounded down: 320 gives 127 and
  // 639 gives 254.
  EXPECT_EQ(f.data[640 + 320], 127);
  EXPECT_EQ(f.data[640 * 479 + 639], 254);
  // First byte after the luma plane: the chroma is a neutral 128, so the frame is grey.
  EXPECT_EQ(f.data[640 * 480], 128);
  EXPECT_EQ(f.data.back(), 128);
}

// This system has no hardware encoder: its own choice (each session's, and
// the probe) falls back to OpenH264 without a warning every time.
TEST(SelectEncoder, TheSystemsOwnChoiceWarnsOfNothingMissing) {
  tqv_test::LogCapture logs;
  for (int session = 0; session < 2; ++session) {
    auto e = select_encoder(settings(), true);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ((*e)->name(), "openh264");
  }
  EXPECT_EQ(logs.count(Level::Warn, "Media Foundation"), 0u);
  EXPECT_EQ(logs.count(Level::Warn, "CLSID_MSH264EncoderMFT"), 0u);
}

TEST(HardwareSwitch, OnlyExactlyOneSwitchesHardwareOff) {
  struct Case {
    const char* value;
    bool off;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(hw_disabled_value(c.value), c.off) << (c.value ? c.value : "(none)");

  setenv("TQV_NO_HW", "1", 1);
  EXPECT_FALSE(hardware_encoder_available());
  // With the switch at exactly "1" the answer is false without the probe being run. This must come
  // before the " 1" step, which does run it.
  EXPECT_FALSE(hardware_probe_computed());
  setenv("TQV_NO_HW", " 1", 1);
  tqv_test::LogCapture logs;
  EXPECT_FALSE(hardware_encoder_available());  // no transform on this machine
  EXPECT_TRUE(hardware_probe_computed());
  EXPECT_EQ(logs.count(Level::Warn, "Media Foundation"), 0u) << "the system's probe warns of nothing missing";
  unsetenv("TQV_NO_HW");
}
