// The real encoder source: an encoder readied ahead for a frame size and
// rate serves the first selection of that size and rate, and only that one.
#include "media/pump_encoders.hpp"

#include <gtest/gtest.h>

#include "media/openh264_encoder.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core::media;

namespace {

EncoderSettings at(uint64_t w, uint64_t h, uint32_t bitrate = 2'000'000, uint32_t fps = 30) {
  return EncoderSettings{.width = w, .height = h, .bitrate = bitrate, .fps = fps, .profile = H264Profile::ConstrainedBaseline};
}

// Whether the encoder came readied for that size (nothing coded yet).
bool came_prepared(const EncoderPtr& e, uint64_t w, uint64_t h) {
  auto* o = dynamic_cast<OpenH264Encoder*>(e.get());
  return o != nullptr && o->prepared_for(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
}

}  // namespace

TEST(PumpEncoders, PreparedEncoderServesTheFirstSelectionOfItsSize) {
  struct Case {
    const char* what;
    bool prepare;
    EncoderSettings selected;
    bool allow_hw;
    bool want_prepared;
  };
  const Case cases[] = {
      {"nothing prepared", false, at(640, 360), false, false},
      {"same size and rate", true, at(640, 360), false, true},
      {"hardware allowed, none here", true, at(640, 360), true, true},
      // The first frame's quantiser comes from the bitrate at set-up.
      {"another bitrate", true, at(640, 360, 700'000), false, false},
      {"another frame rate", true, at(640, 360, 2'000'000, 15), false, false},
      {"another size", true, at(320, 240), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoders = default_pump_encoders();
    if (c.prepare) encoders->prepare(at(640, 360));
    auto e = encoders->select(c.selected, c.allow_hw);
    ASSERT_TRUE(e);
    if ((*e)->name() != "openh264") GTEST_SKIP() << "a hardware encoder here: " << (*e)->name();
    EXPECT_EQ(came_prepared(*e, c.selected.width, c.selected.height), c.want_prepared);
    if (auto* o = dynamic_cast<OpenH264Encoder*>(e->get())) {
      EXPECT_EQ(o->config().bitrate, c.selected.bitrate);
      EXPECT_EQ(o->config().fps, c.selected.fps);
      EXPECT_EQ(o->config().max_qp, 40);
    }
    auto out = (*e)->encode(tqv_test::synthetic_screen(c.selected.width, c.selected.height, 0), true);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->key);
  }
}

TEST(PumpEncoders, OnePreparedEncoderServesOneSelection) {
  auto encoders = default_pump_encoders();
  encoders->prepare(at(640, 360));
  // A selection of another size leaves it for a later one of its own size.
  auto other = encoders->select(at(320, 240), false);
  ASSERT_TRUE(other);
  EXPECT_FALSE(came_prepared(*other, 320, 240));
  auto first = encoders->select(at(640, 360), false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(came_prepared(*first, 640, 360));
  auto second = encoders->select(at(640, 360), false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(came_prepared(*second, 640, 360));
  // The software-only and refinement encoders are never the prepared one.
  encoders->prepare(at(640, 360));
  auto soft = encoders->software(2'000'000, 30, 24);
  auto refine = encoders->refinement(8'000'000);
  ASSERT_TRUE(soft && refine);
  EXPECT_FALSE(came_prepared(*soft, 640, 360));
  EXPECT_FALSE(came_prepared(*refine, 640, 360));
  // Sizes the software encoder cannot take are not prepared at all.
  encoders->prepare(at(7680, 4320));
  auto third = encoders->select(at(640, 360), false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(came_prepared(*third, 640, 360));
}

// An encoder readied ahead and let go serves no selection; a new
// preparation readies another.
TEST(PumpEncoders, ALetGoPreparationServesNoSelection) {
  auto encoders = default_pump_encoders();
  for (int i = 0; i < 3; ++i) encoders->prepare(at(640, 360));
  encoders->release_prepared();
  auto after_release = encoders->select(at(640, 360), false);
  ASSERT_TRUE(after_release);
  EXPECT_FALSE(came_prepared(*after_release, 640, 360));
  encoders->release_prepared();  // nothing there: nothing happens
  encoders->prepare(at(640, 360));
  auto again = encoders->select(at(640, 360), false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(came_prepared(*again, 640, 360));
}
